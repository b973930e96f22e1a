// What every harness uses to state a property: a broken property aborts,
// which libFuzzer reports as a crash and keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, ...)                                                   \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, \
                   #cond);                                                      \
      std::fprintf(stderr, "  " __VA_ARGS__);                                   \
      std::fprintf(stderr, "\n");                                               \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

// Reads the input from the front, one field at a time, giving zeros once it
// runs out, so that every input, however short, is a whole case.
class FuzzInput {
 public:
  FuzzInput(const unsigned char* data, size_t size) : m_data(data), m_size(size) {}
  size_t Left() const { return m_size - m_at; }
  unsigned Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  unsigned Word() { return Byte() | (Byte() << 8); }
  // The next n bytes (fewer at the end).
  const unsigned char* Take(size_t* n) {
    if (*n > Left()) *n = Left();
    const unsigned char* p = m_data + m_at;
    m_at += *n;
    return p;
  }

 private:
  const unsigned char* m_data;
  size_t m_size;
  size_t m_at = 0;
};
