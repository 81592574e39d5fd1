// The one way host commands write a file. It knows what a regular file, a
// symbolic link, a device, a pipe and standard output are:
//
// - A regular file or a new path is written to an unnamed temporary file
//   beside it (O_TMPFILE; where the filesystem lacks it, a unique hidden
//   name), flushed and synced, then linked in and renamed over it. An
//   existing file keeps its owner, permissions, extended attributes and
//   ACLs; set-user-ID and set-group-ID bits and file capabilities are never
//   carried to new content. A symbolic link is followed and its target
//   replaced that way; the link stays. A link in a sticky world-writable
//   directory (such as /tmp) is followed only when it belongs to this user
//   or to the directory's owner, as the kernel's fs.protected_symlinks has
//   it.
// - A file with other names (hard links), or one in a directory this user
//   may not write, is not renamed over: the finished content is copied into
//   it in place, after its room is reserved, so every name sees the new
//   content. Another user's file in a sticky directory is refused before
//   any work (rename may not replace it, and writing it in place is what
//   the kernel's fs.protected_regular guards against).
// - Anything else (a character device, a FIFO, a terminal, /dev/stdout,
//   "-" for standard output) is written straight through, never renamed
//   over. Binary output to a terminal is refused.
// - Until commit() nothing is visible at a regular path: an error, the
//   destructor, or SIGINT/SIGTERM/SIGHUP removes the temporary file, and the
//   signal handler then exits 130/143/129. Any existing output stays byte
//   for byte as it was.
//
// Typical use:
//
//   host::checkOutputNotInput(out, inputs);   // before reading anything
//   host::Output o(out, {.seekable = true});  // fails with one line
//   ... fwrite(..., o.stream()); fseek(o.stream(), ...); ...
//   o.commit();                               // the output appears whole
//
// Every failure throws OutputError (a std::runtime_error) whose what() is
// one line that starts with the path as the user gave it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/io/text.h"

namespace kelvora::host {

struct OutputError : FileError {
  using FileError::FileError;
};

// Throws "OUT: output is the same file as input IN" when the output names
// an existing file that is also one of the inputs (the same device and
// inode, by whatever path, hard link or symbolic link). "-" compares
// standard output with standard input. Call it before reading any input.
void checkOutputNotInput(const std::string &output, const std::vector<std::string> &inputs);

// The same check for many outputs against the same inputs: the inputs are
// looked at once, when the first output that exists is checked, not once
// per output (a thousand outputs over as many inputs would be a million
// calls to stat).
class InputFiles {
 public:
  explicit InputFiles(const std::vector<std::string> &inputs);
  // Throws as checkOutputNotInput(output, inputs) does.
  void checkOutput(const std::string &output);

 private:
  struct File {
    dev_t dev;
    ino_t ino;
    size_t index;  // in inputs
    auto operator<=>(const File &) const = default;
  };
  const std::vector<std::string> &inputs_;
  bool looked_ = false;
  std::vector<File> files_;  // sorted
};

// Where several inputs write one file each: the output must be an existing
// directory or a name ending in '/'. Throws a one-line OutputError
// otherwise; creates nothing.
void checkOutputDirectory(const std::string &dir);

// A directory checked by checkOutputDirectory, created if missing (its
// parent must exist) once every input has been checked. A directory made
// here is removed again if it is still empty when the object goes away or a
// signal ends the process, so a failed command leaves none behind.
class OutputDirectory {
 public:
  explicit OutputDirectory(const std::string &dir);
  ~OutputDirectory();
  OutputDirectory(const OutputDirectory &) = delete;
  OutputDirectory &operator=(const OutputDirectory &) = delete;

 private:
  std::string dir_;
  bool created_ = false;
};

// What one command may write to one output by default (--max-bytes).
inline constexpr uint64_t kDefaultMaxOutputBytes = uint64_t{2} << 30;

struct OutputOptions {
  // stream() must support fseek. A target that cannot seek (a pipe, a
  // device, standard output) is then written to a spool (see spool())
  // copied through at commit(): a writer that patches lengths at the end
  // works everywhere without holding its data in memory.
  bool seekable = false;
  // Refuse a terminal as the target.
  bool binary = true;
  // The most the output may hold (0: no bound), counted by write() and
  // charge() as the data grows.
  uint64_t maxBytes = 0;
  // Why, for the refusal: "OUT: not written: it would be larger than
  // 2 GiB, " + limitWhy.
  const char *limitWhy = "the bound of --max-bytes";
};

class Output {
 public:
  // Opens the target ("-" for standard output). Throws OutputError: "a
  // directory", a missing directory, no permission, a terminal for binary
  // data.
  explicit Output(const std::string &path, OutputOptions options = {});
  // Discards an output that was not committed.
  ~Output();
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  // Where to write. Use either the stream or the descriptor, not both
  // (the descriptor is the stream's, its buffer not flushed).
  FILE *stream() const { return stream_; }
  int fd() const;
  // The stream supports fseek/ftell (a temporary file or a spool).
  bool seekable() const { return seekable_; }
  // The target is replaced at commit() (a regular file or a new path), not
  // written through.
  bool replaces() const { return replaces_; }
  // The path as given, for messages.
  const std::string &path() const { return path_; }
  // The target is this process's standard output: other text must then go
  // to standard error.
  bool toStandardOutput() const { return toStdout_; }

  // Writes everything or throws "PATH: cannot write: REASON" (or the
  // refusal of charge).
  void write(const void *data, size_t size);
  // Counts bytes that a writer puts on stream() itself, or in a spool that
  // becomes part of the output. Throws the one-line refusal naming the
  // output once they would pass OutputOptions::maxBytes.
  void charge(uint64_t bytes);
  uint64_t charged() const { return charged_; }
  // A new scratch file for data that becomes part of this output, on the
  // output's own filesystem when it is a regular path (beside it: room
  // there is room for the output), else in $TMPDIR or /tmp. It has no name,
  // so nothing is left whatever ends the process. The caller closes it.
  // Throws OutputError naming the output.
  std::FILE *spool() const;
  void write(const std::vector<uint8_t> &bytes) { write(bytes.data(), bytes.size()); }
  // Throws the OutputError for a failed write through the stream (errno).
  [[noreturn]] void fail(int error) const;

  // Flushes, syncs and puts the output in place. Throws OutputError, in
  // which case the output was not changed (for a regular target).
  void commit();
  // Drops what was written: removes the temporary file. Safe to call twice.
  void discard();

 private:
  void openThrough(int fd, const OutputOptions &options);
  void openTemporary(const std::string &target, const struct stat *existing);
  void takeOver(const std::string &target, const struct stat &existing);
  int createTemporary(const std::string &target);
  void copyAttributes(int tfd);
  void linkIn();
  void copyInPlace();

  std::string path_;       // as given
  std::string finalPath_;  // the regular file to replace, links followed
  std::string tempDir_;    // where the temporary file and spools go
  std::string tempPath_;   // the temporary file's name, when it has one
  bool replaces_ = false;
  bool inPlace_ = false;  // copied into the existing file at commit
  dev_t dev_ = 0;         // the existing file, for inPlace_
  ino_t ino_ = 0;
  uint64_t maxBytes_ = 0;
  uint64_t charged_ = 0;
  const char *limitWhy_ = "";
  FILE *stream_ = nullptr;
  int targetFd_ = -1;  // written-through target when spooled
  bool seekable_ = false;
  bool closeTarget_ = false;
  mode_t mode_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool toStdout_ = false;
  bool done_ = false;
};

// The path names this process's standard output ("-", /dev/stdout, ...):
// a command's other text then goes to standard error.
bool outputIsStandardOutput(const std::string &path);

// Writes bytes as the whole output (checkOutputNotInput is the caller's).
void writeOutput(const std::string &path, const std::vector<uint8_t> &bytes);

// Flushes standard output and says whether everything written to it
// arrived; otherwise error gets "standard output: cannot write: REASON".
bool standardOutputWritten(std::string &error);

// Installs the SIGINT, SIGTERM and SIGHUP handlers that remove every
// registered temporary file and exit 128 + signal; ignores SIGXFSZ, so that
// a file size limit is a write error (EFBIG) like any other. Output does
// this itself.
void installOutputSignalHandlers();
// Installs the handlers and has them call hook(signal) first, before the
// files are removed: a command that forks workers passes the signal on to
// them there and waits for them. The hook may only make async-signal-safe
// calls.
void setSignalHook(void (*hook)(int));

}  // namespace kelvora::host
