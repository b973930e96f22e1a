// The shared notifier's state directory, read and written (notifier_config.h
// says what it holds).
//
// Contract callers rely on:
//  - ReadRepositories never fails on what the directory holds: an entry that
//    is not a repository's folder (lost+found, a file, a link) or a key file
//    that is not a valid public user NKey (prefix, base32, CRC-16 all
//    checked), a link, or not owned by this user or root, is skipped with one
//    warning naming it; the rest is read. A key listed twice is kept once
//    (the first repository in order), since nats-server refuses a
//    configuration that gives one key two accounts.
//  - Writes never follow a symbolic link: a new file is created exclusively
//    (O_EXCL, O_NOFOLLOW), a replaced one through a temporary file made the
//    same way and renamed over it; folders made on the way must be real
//    folders owned by this user.
//  - ReadPrivateLine reads a regular file (no link, no FIFO) owned by this
//    user that group and others cannot read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NotifierRepository {
  std::string uuid;               // lower case
  std::vector<std::string> keys;  // public user NKeys, in file-name order
};

std::vector<NotifierRepository> ReadRepositories(const std::string& dir,
                                                 std::vector<std::string>* warnings);

// A public user NKey text, fully checked: 56 characters, "U", base32 of the
// role byte, 32 key bytes and a CRC-16 that matches.
bool IsPublicUserKey(const std::string& key);

// Writes text to path with mode 0600, replacing it atomically.
bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error);
// Creates path with text and the given mode; false when anything is there.
bool CreateNewFile(const std::string& path, const std::string& text, unsigned mode,
                   std::string* error);
// Makes dir and its missing parents (mode 0700 for those made); each must
// be a real folder.
bool MakePrivateDirectories(const std::string& dir, std::string* error);

// The first line of a private file (see above); false with the reason.
bool ReadPrivateLine(const std::string& path, std::string* line, std::string* error);

// What a JetStream store in dir can hold: the space free to this user on
// its file system plus what the store already takes, nine tenths of it (the
// store's own files need room beside the streams). dir need not exist yet
// (its nearest existing parent is measured). False with the reason.
bool StoreCapacity(const std::string& dir, std::int64_t* bytes, std::string* error);

// What each repository's account reserves in the store: its stream and a
// sixteenth beside it (the account's limit; nats-server refuses to start
// JetStream when the reservations exceed the store).
std::int64_t AccountReservation(std::int64_t streamBytes);

// "1.5 GiB" and the like, for messages.
std::string ByteText(std::int64_t bytes);
