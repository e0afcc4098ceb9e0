// TransferServices: what a run lends each of its file transfers (the single
// and the multipart upload, the multipart download, the restore of a file):
// the configuration, the run's speed limit, its archive locks, its live
// pipelines, its threads and the file's share of its progress. A command
// (or the run that holds them, commands/locked_run.h) fills it once; each
// transfer's record (putParam, mputParam, mdownloadParam) is built from it
// and adds what it moves and how.
//
// None of the pointers is owned: each names an object of the run that
// outlives every transfer given the record, and nullptr means the run has
// none (see each field). The objects pointed to carry their own thread
// notes; the record itself is copied into each task and only read.
#pragma once

namespace ostrel {

class ArchiveLocks;
class FileProgress;
class LivePipelines;
class ThreadPool;
class TokenBucket;
struct Config;

struct TransferServices {
  // The loaded configuration; never nullptr in a transfer.
  const Config* Cfg = nullptr;
  // The run's shared speed limit; when set it replaces the transfer's own.
  TokenBucket* RunLimit = nullptr;
  // The run's set of held archive locks, released on an interrupt; nullptr
  // takes and releases an archive lock directly (the uploads; a download
  // takes none).
  ArchiveLocks* Locks = nullptr;
  // The run's pipelines, whose progress an interrupt saves; nullptr: none
  // (the single PUT keeps no progress).
  LivePipelines* Live = nullptr;
  // The run's threads, on which block workers run; nullptr: each attempt
  // starts its own (the single PUT has no block workers).
  ThreadPool* Pool = nullptr;
  // The file's share of the run's progress (the status line, the summary):
  // each attempt counts into it the bytes it moves. nullptr: nothing
  // counted. Set per file.
  FileProgress* Progress = nullptr;
};

}  // namespace ostrel
