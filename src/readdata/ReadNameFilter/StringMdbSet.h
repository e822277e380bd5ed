#pragma once
// A set of names kept in an LMDB file: the names are the keys of the file's
// unnamed database, with empty values. Duplicate marking records names in one
// ("w") and a later pass filters reads against it ("r").
//
// The environment is opened without a lock file and without syncing: while a
// set is read by a filter no process may write the file, and a crash while
// writing loses the set (it is a scratch file of one run).
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "readdata/ReadNameFilter/StringSet.h"

struct MDB_env;

class StringMdbSet : public StringSetBase {
public:
    // Opens nothing: call open(). `rw_mode` "r" maps the file read-only,
    // "w" creates it (or empties what stood there: the set is an output);
    // `mapsize` is the initial map size for "w".
    StringMdbSet(const std::string& filename, const std::string& rw_mode, size_t mapsize);
    ~StringMdbSet() override;

    // Whether the regular file `path` holds an LMDB environment, by its
    // first page's magic number, read through the door (`namedBy` names it
    // in a refusal). False for anything that is not a regular file.
    static bool holdsSet(const std::string& path, const std::string& namedBy);

    // Every LMDB failure below prints "FILE:LINE: CALL: REASON" on standard
    // error and throws std::runtime_error "mdb failed".
    void open();
    // The REASON of this set's last such failure ("" before any), for a
    // message that names the file. Any thread may ask.
    const char* failureReason() const;

    // One read-only transaction per lookup, so lookups from several threads
    // need no lock. A name LMDB cannot hold as a key (empty, or longer than
    // the largest key) is never in the set.
    bool contains(const char* name) override;
    long size() override;
    // Stores the name (a name already present is kept once). A full map is
    // doubled and the insertion repeated; any other failure to store throws.
    bool insert(const char* name) override;
    // All names in one write transaction, with the same rules as insert.
    bool insertAll(const std::vector<const char*>& names);

    MDB_env* env = nullptr;
    unsigned int dbi = 0;
    std::string filename;
    std::string rw_mode;
    size_t mapsize;

private:
    bool fileMade_ = false;  // "w": the file was made by this set
    // The code of this set's last failure (0: none); lookups that fail on
    // several threads at once each store theirs.
    std::atomic<int> failureCode_{0};
    // Stores rc as this set's failure, prints "FILE:LINE: CALL: REASON" and
    // throws.
    [[noreturn]] void failed(const char* file, int line, const char* call, int rc);
    void closeEnv();
    // Doubles the map of the open environment and reopens it.
    void growMap();
    // Runs one write transaction putting `names`; false when the map filled
    // up (the transaction is then gone and nothing of it was stored).
    bool putAll(const char* const* names, size_t count);
};
