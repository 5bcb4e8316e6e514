// Files that are never served, under any name: the private keys and
// certificates of the TLS listeners.
//
// A listener adds every key and certificate file it reads (at start and on
// each reload); a route that finds a file asks before sending it, and answers
// 404 for one of these, whatever path, link or hard link reached it:
//
//   AddUnservedFile("/srv/site/tls/site.key", status.st_dev, status.st_ino);
//   if (IsUnservedFile(*entry.file)) return 404;
//
// The list only grows: a key replaced on renewal stays unserved too. Asking
// costs one atomic load while the list is empty (no TLS listener), and
// otherwise a comparison per file plus one status call per remembered path
// (so that a file written anew at a remembered path, with a new inode, is
// never served either). Safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "Interfaces/FileBody.hpp"

namespace qim::drivers {

// Remembers a file by its real path and its identity (device, inode) now.
void AddUnservedFile(const std::string& path, dev_t device, ino_t inode);

// Whether the file with this identity is one never to serve.
bool IsUnservedFile(dev_t device, ino_t inode);
inline bool IsUnservedFile(const interfaces::FileBody& file) {
  return IsUnservedFile(file.Device(), file.Inode());
}

// Forgets every file (for tests, which make and delete many files in one
// process: a new file may get the inode of one deleted before).
void ForgetUnservedFiles();

}  // namespace qim::drivers
