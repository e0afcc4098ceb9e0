// The LevelDB environment of every database the tool opens (the state under
// ~/.ostrel, their read-only copies and the scratch databases).
//
// LevelDB's default environment reads up to 1,000 table files through mmap,
// and every page read that way stays in the process's resident set: a run
// that looks up each file of a tree of millions in its index and its
// scratch databases would grow by their whole size. This environment is
// the default one but for the table files, which it reads with pread into
// LevelDB's bounded block cache. A table file keeps its descriptor open
// while fewer than 256 are; past that, each read opens and closes it.
//
// Thread safety: the environment is shared and safe from any thread, as
// LevelDB's own.
#pragma once

namespace leveldb {
class Env;
}  // namespace leveldb

namespace ostrel {

// Never destroyed.
leveldb::Env* TableReadEnv();

}  // namespace ostrel
