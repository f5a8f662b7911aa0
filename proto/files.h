// Moving objects: uploads (announce the manifest, send only the chunks the server lacks, several at
// once, then commit), folder markers, downloads checked chunk by chunk, and renames.
#pragma once

#include <atomic>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/manifest.h"
#include "core/reader.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "proto/requests.h"
#include "async/task.h"

namespace zembo_proto {

// Progress of a transfer: (bytes done, bytes in total). Called from the polling thread or an upload's
// chunk-reading thread, one call at a time and with no lock of this layer held, never from a UI thread
// by this layer. It throws nothing but ProgressFailed, and that only where an upload reports (see
// put_file); a progress function of a download that can fail keeps its failure and ends the transfer
// by its own means (the exported interface ends the operation at its next step).
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

// A report of an upload's progress failed. Thrown by the progress function from the report of a
// chunk's read, it ends that chunk's task abnormally, and the upload fails as with any such task
// ("upload task: task failed: " and what()); thrown from the report after the commit, it leaves
// put_file as it is.
class ProgressFailed : public std::exception {
 public:
  explicit ProgressFailed(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Where an upload reads its chunk data from. Shared by the upload and all its chunk tasks, whose reads
// run on a reading thread of the upload's own (never on the runtime's thread); implementations must
// allow reads from any thread, several at once.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Exactly len bytes from position offset, or the read's error.
  virtual zembo_core::Result<std::vector<uint8_t>, zembo_core::IoError> read(uint64_t offset, uint64_t len) = 0;
};

// The ChunkSource of a local file. Reads are positional (no shared file position), so chunk tasks do
// not interfere; each successful read reports progress as min(bytes read so far, total). Reports come
// one at a time in increasing order, with no lock held; a read that finds another thread reporting
// returns at once and leaves its count to that thread. A report that throws ProgressFailed fails the
// read that made it with that exception (and finish() likewise).
class FileSource : public ChunkSource {
 public:
  // Takes ownership of fd (closed when the source is destroyed). total is the manifest's size.
  FileSource(ProgressFn progress, uint64_t total, int fd);
  // The same, with the file's contents from its start already read: reads within them are served
  // from memory (and reported as reads of the file).
  FileSource(ProgressFn progress, uint64_t total, int fd, std::vector<uint8_t> contents);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // Short reads are repeated and interrupted ones retried; reaching the end of the file first fails
  // with the fixed text "failed to fill whole buffer".
  zembo_core::Result<std::vector<uint8_t>, zembo_core::IoError> read(uint64_t offset, uint64_t len) override;

  // Reports (total, total) once, after every report of a read; called when the upload is committed.
  void finish();

 private:
  // Adds len to the count (and, when last, the closing report) and reports, unless a report is under
  // way on another thread, which then reports them after its own.
  void report(uint64_t len, bool last);

  ProgressFn progress_;
  std::mutex report_mu_;  // guards the four below; never held across the progress call
  uint64_t sent_ = 0;      // bytes read so far
  uint64_t reported_ = 0;  // the count of the latest report
  bool final_pending_ = false;
  bool reporting_ = false;
  uint64_t total_;
  zembo_core::UniqueFd fd_;
  const std::vector<uint8_t> contents_;
};

// What put() reports of a committed upload.
struct PutOutcome {
  DurabilityClass durabilityClass = DurabilityClass::Cached;  // from the commit's Ack
  uint64_t bytes_sent = 0;   // the lengths of every uploaded chunk, a digest once per time it stands in Want
  uint64_t chunks_sent = 0;  // entries in Want, duplicates included
};

// The record of a successful file upload.
struct PutSummary {
  uint64_t bytesTotal = 0;
  uint64_t bytesSent = 0;
  uint32_t chunksTotal = 0;
  uint32_t chunksSent = 0;
  std::string durabilityClass;  // text form of the commit's class, e.g. "cached"
  bool operator==(const PutSummary&) const = default;
};

class AheadAnnouncements;

// Uploads the local file at path under key. The whole file is hashed before anything is sent; then
// put() runs, and after its commit progress(size, size) is reported once. A chunk's report that throws
// ProgressFailed ends the upload, uncommitted, with ProtocolViolation "upload task: task failed: ..."
// (a task that ended abnormally); the report after the commit throws it out of put_file. A file that cannot be
// opened, examined or read gives LocalIo before any request is sent. With ahead (this connection's
// record of what it sent ahead), sending ahead of key is closed for the upload's length, and the
// upload announces only once every sending ahead of key under way has ended, while it hashes
// meanwhile: a later announcement ahead would replace the upload's own before its commit.
Task<ClientResult<PutSummary>> put_file(ClientLink link, std::string path, std::string key, ProgressFn progress,
                                        AheadAnnouncements* ahead = nullptr);

// The network part of an upload: PutManifest -> Want; one task per wanted digest, all spawned at once
// on the transport's executor, at most link.parallelism of them reading and sending at a time (so at
// most that many chunk buffers exist; a task's read of its chunk runs on a reading thread of the
// upload's own, so the executor's thread only sends); the first task error ends the upload and aborts
// the others; then CommitManifest (required Cached) -> Ack. Nothing is committed unless every task
// succeeded.
Task<ClientResult<PutOutcome>> put(ClientLink link, Manifest manifest, std::shared_ptr<ChunkSource> source);

// The chunks one connection has announced ahead of an upload, by key: each announcement ahead names
// every chunk sent ahead so far for its key, since the server lets a new announcement of a key replace
// the one before it. They only ever shape such an announcement, never a commit. Safe from any thread.
class AheadAnnouncements {
 public:
  // The chunks last announced ahead for key, which are forgotten here until keep() brings them back.
  std::vector<zembo_core::ChunkRef> take(const std::string& key);
  void keep(const std::string& key, std::vector<zembo_core::ChunkRef> chunks);
  void forget(const std::string& key);

  // A sending ahead of key begins: false (nothing begun) while an upload of key holds it closed.
  // Each true is matched by one end().
  bool begin(const std::string& key);
  void end(const std::string& key);
  // An upload of key closes sending ahead of it until its matching reopen().
  void close(const std::string& key);
  void reopen(const std::string& key);
  // Ends once no sending ahead of key is under way.
  Task<void> settled(std::string key);

 private:
  struct Flight {
    int running = 0;  // sendings ahead under way
    int closed = 0;   // uploads under way
    std::vector<std::shared_ptr<Completion>> waiters;  // settled() calls waiting for running == 0
  };
  void dropIdleLocked(const std::string& key);
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<zembo_core::ChunkRef>> by_key_;  // guarded by mu_
  std::unordered_map<std::string, Flight> flights_;                            // guarded by mu_
};

// Sends ahead the first `length` bytes of the local file at path (a file still being written, whose
// upload under key will follow on this connection): hashes the chunks of that prefix not announced
// ahead before (all of them when `length` does not reach beyond what was, as for a file written
// anew) at a lower CPU priority (zembo_core::manifest_in_background), announces the manifest of the
// whole prefix under key (PutManifest -> Want) and sends the wanted chunks as put() does, and never
// commits. The upload that follows is the ordinary one: it hashes the whole file again and
// announces its own manifest, so nothing sent ahead can reach what it commits, while the server,
// holding this connection's chunks, wants only the rest. length must be a positive multiple of
// CHUNK_SIZE (else LocalIo, nothing sent); a file shorter than length gives LocalIo "failed to fill
// whole buffer". Returns the bytes sent. Never reports progress.
Task<ClientResult<uint64_t>> upload_ahead(ClientLink link, AheadAnnouncements& announced, std::string path,
                                          std::string key, uint64_t length);

// Stores an empty folder marker: key = path + "/" unless path already ends with "/" ("" gives "/").
Task<ClientResult<void>> create_folder(ControlChannel& control, std::string path);

// Receives each verified chunk of a download, in manifest order; its error ends the download.
using ChunkWriter = std::function<ClientResult<void>(const zembo_core::ChunkRef& chunk, std::span<const uint8_t> data)>;

// Fetches the manifest of key, checks its layout ("invalid manifest from server: ..."), then fetches
// each chunk on a stream of its own, one after another, in manifest order:
// the 41-byte header is checked against the manifest before any data is read, the data against its
// digest (computed while it arrives) before the writer sees it. The writer is called on the polling
// thread; chunks are fetched into one reused buffer. An error (a stream that could not be opened
// included) is reported when its chunk's turn comes, after the chunks before it reached the writer.
Task<ClientResult<Manifest>> get(ClientLink link, std::string key, ChunkWriter writer);

// Downloads key into the local file dest and returns the object's size. Stat gives the progress
// total; the chunks go into a temporary file beside dest, which replaces dest only when the whole
// object has been written and verified. On any failure the temporary file is removed and dest is left
// as it was. Verified chunks are written on a thread of the download's own while the next ones
// arrive, at most two chunk buffers waiting for their write; progress is reported on the polling
// thread after each chunk is written, in manifest order, and (size, size) once at the end.
Task<ClientResult<uint64_t>> get_file(ClientLink link, std::string key, std::string dest, ProgressFn progress);

// Downloads key into dest, an existing regular file of the caller's (a symbolic link fails with
// EINVAL), written in place: no temporary file. Every progress report (done, total) means that the
// first done bytes of dest are the object's, verified and written; the chunks arrive as get_file's
// do, and (size, size) comes once at the end, after the file was cut to the object's size. On failure
// dest holds whatever was written (beyond the last report, possibly parts of chunks or reserved
// zeros); removing it is the caller's business. Returns the object's size.
Task<ClientResult<uint64_t>> get_file_in_place(ClientLink link, std::string key, std::string dest,
                                               ProgressFn progress);

// Stores the manifest of from under to, then deletes from. Renaming a key onto itself does nothing.
Task<ClientResult<void>> rename(ControlChannel& control, std::string from, std::string to);

}  // namespace zembo_proto
