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
//    same way and renamed over it; the folders below the state directory
//    are opened one by one without following a link, so nothing planted in
//    it (by the notifier's own user, say, while root runs add-repo) sends a
//    write elsewhere.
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

// Writes text to path with mode 0600, replacing it atomically (a
// temporary file of its own, synced, renamed over path, the folder synced).
bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error);
// Creates path with text and the given mode, synced; false when anything
// is there, a link included.
bool CreateNewFile(const std::string& path, const std::string& text, unsigned mode,
                   std::string* error);
// Makes dir and its missing parents (mode 0700 for those made). Links on
// the way are followed: where the state directory lives is the
// administrator's choice.
bool MakePrivateDirectories(const std::string& dir, std::string* error);
// Opens the folders of the relative path below inside dir, making the
// missing ones (mode 0700), none of them followed as a link, the last owned
// by this user, root or dir's owner. Its descriptor, or -1 with the reason.
int OpenPrivateFolder(const std::string& dir, const std::string& below, std::string* error);
// CreateNewFile for name in the open folder dirFd (dirPath: its path, for
// messages).
bool CreateNewFileIn(int dirFd, const std::string& dirPath, const std::string& name,
                     const std::string& text, unsigned mode, std::string* error);

// The first line of a private file (see above); false with the reason.
bool ReadPrivateLine(const std::string& path, std::string* line, std::string* error);

// What a JetStream store in dir can hold: the space free to this user on
// its file system plus what the store already takes, nine tenths of it (the
// store's own files need room beside the streams). dir need not exist yet
// (its nearest existing parent is measured). False with the reason.
bool StoreCapacity(const std::string& dir, std::int64_t* bytes, std::string* error);

// Takes the JetStream store in dir for this notifier and its server: a lock
// (tqb-notifier.lock in dir) that the server inherits, so that it is held
// while either runs; two servers in one store corrupt it. Waits a few
// seconds for one that is just ending. The lock's descriptor (kept open for
// the process's life), or -1 with the reason.
int LockStore(const std::string& dir, std::string* error);

// What each repository's account reserves in the store: its stream and a
// sixteenth beside it (the account's limit; nats-server refuses to start
// JetStream when the reservations exceed the store).
std::int64_t AccountReservation(std::int64_t streamBytes);

// "1.5 GiB" and the like, for messages.
std::string ByteText(std::int64_t bytes);
