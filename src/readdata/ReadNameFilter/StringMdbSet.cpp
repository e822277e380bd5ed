#include "readdata/ReadNameFilter/StringMdbSet.h"

#include <sys/stat.h>

#include <lmdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RunFiles.h"
#include "readdata/iohandle/OpenToRead.h"

namespace {

// Runs an LMDB call in a member of StringMdbSet; any non-zero result is
// reported with the call's text.
#define MDB_CHECK(call)                                             \
    do {                                                            \
        int mdbRc_ = (call);                                        \
        if (mdbRc_ != 0) failed(__FILE__, __LINE__, #call, mdbRc_); \
    } while (0)

// Aborts a transaction that was neither committed nor aborted.
struct TxnGuard {
    MDB_txn* txn = nullptr;
    ~TxnGuard() {
        if (txn) mdb_txn_abort(txn);
    }
    // Commits; the transaction is gone whatever the result.
    int commit() {
        MDB_txn* t = txn;
        txn = nullptr;
        return mdb_txn_commit(t);
    }
    void abort() {
        if (txn) mdb_txn_abort(txn);
        txn = nullptr;
    }
};

}  // namespace

StringMdbSet::StringMdbSet(const std::string& filename_, const std::string& rw_mode_, size_t mapsize_)
    : filename(filename_), rw_mode(rw_mode_), mapsize(mapsize_) {}

StringMdbSet::~StringMdbSet() { closeEnv(); }

void StringMdbSet::closeEnv() {
    if (!env) return;
    mdb_dbi_close(env, dbi);
    mdb_env_close(env);
    env = nullptr;
}

void StringMdbSet::failed(const char* file, int line, const char* call, int rc) {
    failureCode_ = rc;
    printMessage(errorFormat("%s:%d: %s: %s\n"), file, line, call, mdb_strerror(rc));
    throw std::runtime_error(errorMessage("mdb failed"));
}

const char* StringMdbSet::failureReason() const {
    const int rc = failureCode_;
    return rc == 0 ? "" : mdb_strerror(rc);
}

bool StringMdbSet::holdsSet(const std::string& path, const std::string& namedBy) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The meta page: a 16-byte page header, then the magic 0xBEEFC0DE.
    std::unique_ptr<IOHandle> in = openToRead(path, ReadRole(readkind::kNameSet, namedBy));
    unsigned char head[20];
    size_t got = 0;
    while (got < sizeof head) {
        const ssize_t r = in->read(head + got, sizeof head - got);
        if (r <= 0) break;
        got += size_t(r);
    }
    static constexpr unsigned char kMagic[] = {0xde, 0xc0, 0xef, 0xbe};
    return got == sizeof head && memcmp(head + 16, kMagic, sizeof kMagic) == 0;
}

void StringMdbSet::open() {
    unsigned flag = rw_mode == "r" ? MDB_RDONLY : MDB_WRITEMAP;
    // The set written is an output: made (or emptied) through the run's file
    // list once, so a run that fails takes it back; LMDB then opens it by
    // name, and reopens it when the map grows.
    if (rw_mode == "w" && !fileMade_) {
        if (!createNotedFile(filename)) failed(__FILE__, __LINE__, "createNotedFile(filename)", errno);
        fileMade_ = true;
    }
    MDB_CHECK(mdb_env_create(&env));
    // A failed open leaves a handle that must still be closed.
    struct EnvGuard {
        StringMdbSet* set;
        bool done = false;
        ~EnvGuard() {
            if (!done) {
                mdb_env_close(set->env);
                set->env = nullptr;
            }
        }
    } envGuard{this};
    // The call texts are part of the failure messages: keep them as written.
    // clang-format off
    MDB_CHECK(mdb_env_set_maxreaders(env, 256+1));
    if (rw_mode == "w") MDB_CHECK(mdb_env_set_mapsize(env, mapsize));
    MDB_CHECK(mdb_env_set_maxdbs(env, 4));
    MDB_CHECK(mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664));
    // clang-format on
    TxnGuard g;
    MDB_txn*& txn = g.txn;
    MDB_CHECK(mdb_txn_begin(env, NULL, (rw_mode == "r") ? MDB_RDONLY : 0, &txn));
    MDB_CHECK(mdb_dbi_open(txn, NULL, (rw_mode == "r") ? 0 : MDB_CREATE, &dbi));
    int rc = g.commit();
    if (rc != 0) failed(__FILE__, __LINE__, "mdb_txn_commit(txn)", rc);
    envGuard.done = true;
}

bool StringMdbSet::contains(const char* name) {
    size_t len = strlen(name);
    if (len == 0 || len > static_cast<size_t>(mdb_env_get_maxkeysize(env))) return false;
    TxnGuard g;
    MDB_txn*& txn = g.txn;
    MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
    MDB_val key{len, const_cast<char*>(name)};
    // Filled by LMDB and not used; a local, since lookups run on several
    // threads at once.
    MDB_val value{0, nullptr};
    int rc = mdb_get(txn, dbi, &key, &value);
    if (rc != 0 && rc != MDB_NOTFOUND) failed(__FILE__, __LINE__, "mdb_get(txn, dbi, &key, &value)", rc);
    bool found = rc == 0;
    rc = g.commit();
    if (rc != 0) failed(__FILE__, __LINE__, "mdb_txn_commit(txn)", rc);
    return found;
}

long StringMdbSet::size() {
    TxnGuard g;
    MDB_txn*& txn = g.txn;
    MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
    MDB_stat mst;
    MDB_CHECK(mdb_stat(txn, dbi, &mst));
    int rc = g.commit();
    if (rc != 0) failed(__FILE__, __LINE__, "mdb_txn_commit(txn)", rc);
    return static_cast<long>(mst.ms_entries);
}

bool StringMdbSet::putAll(const char* const* names, size_t count) {
    TxnGuard g;
    MDB_txn*& txn = g.txn;
    MDB_CHECK(mdb_txn_begin(env, NULL, 0, &txn));
    for (size_t i = 0; i < count; ++i) {
        MDB_val key{strlen(names[i]), const_cast<char*>(names[i])};
        MDB_val value{0, nullptr};
        int rc = mdb_put(txn, dbi, &key, &value, MDB_NODUPDATA);
        if (rc == MDB_MAP_FULL) {
            g.abort();
            return false;
        }
        // Both mates of a pair carry the same name: a name already stored is
        // not a failure.
        if (rc == MDB_KEYEXIST) continue;
        if (rc != 0) failed(__FILE__, __LINE__, "mdb_put(txn, dbi, &key, &value, MDB_NODUPDATA)", rc);
    }
    int rc = g.commit();
    if (rc == MDB_MAP_FULL) return false;
    if (rc != 0) failed(__FILE__, __LINE__, "mdb_txn_commit(txn)", rc);
    return true;
}

void StringMdbSet::growMap() {
    MDB_envinfo info;
    MDB_CHECK(mdb_env_info(env, &info));
    mapsize = info.me_mapsize * 2;
    closeEnv();
    open();
}

bool StringMdbSet::insert(const char* name) {
    while (!putAll(&name, 1)) growMap();
    return true;
}

bool StringMdbSet::insertAll(const std::vector<const char*>& names) {
    while (!putAll(names.data(), names.size())) growMap();
    return true;
}
