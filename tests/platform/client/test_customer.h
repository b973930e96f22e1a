// A customer that remembers what it received, for the client tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/client/tqbclient.h"

class TestCustomer final : public CTQbClientCustomer {
 public:
  void OnReceive(CString& text) override {
    std::function<void(CString&)> hook;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_texts.push_back(text.str());
      m_kinds.push_back(TQbClientCurrentKind());
      hook = m_hook;
    }
    m_cv.notify_all();
    if (hook) hook(text);
  }

  // Runs inside OnReceive, after the text is recorded, without the lock.
  void SetHook(std::function<void(CString&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
  }

  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_texts;
  }
  std::vector<int> Kinds() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_kinds;
  }

  // Waits until this text arrived; false on timeout.
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout,
                         [&] { return std::find(m_texts.begin(), m_texts.end(), text) != m_texts.end(); });
  }

  // Waits until at least n texts arrived; false on timeout.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_texts.size() >= n; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_texts;
  std::vector<int> m_kinds;
  std::function<void(CString&)> m_hook;
};
