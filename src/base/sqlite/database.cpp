#include "base/sqlite/database.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include <sqlite3.h>

#include "base/os/wait_bound.h"
#include "base/sqlite/opened_files.h"
#include "base/sqlite/synced_logs.h"
#include "base/text/ascii.h"
#include "base/text/timefmt.h"
#include "base/text/utf8.h"

namespace kiv::sqlite {
namespace {

using std::chrono::milliseconds;

// Enough for the statements that one connection runs again and again; what comes past them is
// prepared each time.
constexpr std::size_t most_prepared = 64;

std::unexpected<Error> last_failure(sqlite3* connection) {
  const int code = sqlite3_errcode(connection);
  // SQLite gives up with "locking protocol" after some ten seconds of waiting for a process that
  // holds the write lock while it rebuilds the shared index of the log, as the first to open a
  // database after everyone closed it does. Stopped or starved there, that process is busy, not
  // broken, and whoever waits on it may try again as for any other lock.
  const bool locked = code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_PROTOCOL;
  // A damaged file is named, for there are several databases and the text alone says not which.
  const int primary = code & 0xff;
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
    const char* const file = sqlite3_db_filename(connection, "main");
    if (file != nullptr && *file != '\0') {
      return fail(ErrorKind::invalid_data, "{}: {}", file, sqlite3_errmsg(connection));
    }
    return fail(ErrorKind::invalid_data, "{}", sqlite3_errmsg(connection));
  }
  return fail(locked ? ErrorKind::would_block : ErrorKind::other, "{}", sqlite3_errmsg(connection));
}

// Whether how the connection writes must be set before `sql` is prepared: all but a query may
// write, or begin a transaction whose writes could not set it, and a pragma that asks how the
// connection writes tells what it was as the pragma was prepared.
bool sets_writes_for(std::string_view sql) {
  const std::size_t start = sql.find_first_not_of(" \t\n");
  constexpr std::string_view query = "SELECT";
  return start == std::string_view::npos || sql.size() - start < query.size() ||
         !std::ranges::equal(
             sql.substr(start, query.size()), query,
             [](char a, char b) { return text::ascii_upper(a) == b; });
}

// SQLite's own pauses between attempts, in milliseconds, and then every 100 ms.
constexpr int busy_pauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

}  // namespace

struct Database::BusyWait {
  std::string file;
  milliseconds timeout{0};
  milliseconds long_wait{0};
  std::function<void()> on_long_wait;
  // From the first pause of a statement that meets a lock to its end, or through all the attempts
  // of `tune`: one wait, whatever SQLite does meanwhile.
  std::optional<std::chrono::steady_clock::time_point> began;
  bool told = false;
  bool waited_out = false;
  bool one_of_many = false;           // Within `tune`'s attempts.
  milliseconds waited_for{0};         // Once waited out.
  bool cut_short = false;             // By the bound, once waited out.
  std::optional<os::Deadline> bound;  // The thread's, which may end the wait sooner.
  std::exception_ptr thrown;          // By the notice, for the statement's caller.

  // Before a statement, or `tune`'s attempts: nothing of an earlier wait counts for them.
  void start_afresh() {
    began.reset();
    waited_out = false;
  }

  void begin_if_idle(std::chrono::steady_clock::time_point now) {
    if (began) return;
    began = now;
    told = false;
    waited_out = false;
    bound = os::WaitBound::waiting();
  }

  // How long the next pause may be, after the notice where it is due; none once the wait is out.
  milliseconds pause_within(milliseconds wanted) {
    const auto now = std::chrono::steady_clock::now();
    begin_if_idle(now);
    const auto waited = std::chrono::duration_cast<milliseconds>(now - *began);
    if (bound) os::WaitBound::note(file, waited);
    const bool bound_first = bound && bound->at() < *began + timeout;
    const auto ends = bound_first ? bound->at() : *began + timeout;
    if (now >= ends || thrown) {
      waited_out = true;
      cut_short = bound_first;
      // As the timeout itself, or in tenths of a second.
      waited_for = bound_first ? waited / 100 * 100 : timeout;
      return milliseconds(0);
    }
    if (!told && waited >= long_wait && on_long_wait) {
      told = true;
      try {
        on_long_wait();
      } catch (...) {
        thrown = std::current_exception();
        waited_out = true;
        return milliseconds(0);
      }
    }
    return std::min(wanted, std::chrono::ceil<milliseconds>(ends - now));
  }

  // Called by SQLite, through which nothing may be thrown: what the notice throws ends the wait,
  // and is thrown again once SQLite has returned. `count` is 0 at a wait's first call.
  static int retry(void* state, int count) noexcept {
    BusyWait& wait = *static_cast<BusyWait*>(state);
    const milliseconds wanted(
        busy_pauses[std::min<std::size_t>(count, std::size(busy_pauses) - 1)]);
    const milliseconds pause = wait.pause_within(wanted);
    if (wait.waited_out) return 0;
    std::this_thread::sleep_for(pause);
    return 1;
  }

  // SQLite's own pauses, which no busy handler bounds, are shortened to what is left of the wait,
  // and to nothing after it: it then gives up at once.
  static int pace(void* state, int microseconds) noexcept {
    BusyWait& wait = *static_cast<BusyWait*>(state);
    const std::chrono::microseconds wanted(microseconds);
    const milliseconds pause = wait.pause_within(std::chrono::ceil<milliseconds>(wanted));
    return static_cast<int>(std::min<std::chrono::microseconds>(wanted, pause).count());
  }
};

// While a statement runs on this thread, SQLite's pauses are its connection's wait, and its
// commits wait for the disk as its connection does.
class Database::AsThisConnection {
 public:
  AsThisConnection(BusyWait* wait, bool lazily)
      : before_(pace_sleeps_of_this_thread({wait ? BusyWait::pace : nullptr, wait})),
        lazily_before_(leave_commits_unsynced_on_this_thread(lazily)) {}
  AsThisConnection(const AsThisConnection&) = delete;
  AsThisConnection& operator=(const AsThisConnection&) = delete;
  ~AsThisConnection() {
    pace_sleeps_of_this_thread(before_);
    leave_commits_unsynced_on_this_thread(lazily_before_);
  }

 private:
  Pacing before_;
  bool lazily_before_;
};

namespace {

int bind_parameter(sqlite3_stmt* statement, int index, const Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    return sqlite3_bind_int64(statement, index, *number);
  }
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    // An empty view may hold a null pointer, which SQLite would store as NULL.
    const char* data = text->empty() ? "" : text->data();
    return sqlite3_bind_text64(statement, index, data, text->size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  return sqlite3_bind_null(statement, index);
}

Value column(sqlite3_stmt* statement, int index) {
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_NULL: return {};
    case SQLITE_INTEGER: return std::int64_t{sqlite3_column_int64(statement, index)};
    case SQLITE_TEXT: {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
      const std::string_view content(data, sqlite3_column_bytes(statement, index));
      return text::is_valid_utf8(content) ? Value(content) : Unreadable{};
    }
    default: return Unreadable{};
  }
}

Result<> bind(sqlite3* connection, sqlite3_stmt* statement,
              std::initializer_list<Value> parameters) {
  const int wanted = sqlite3_bind_parameter_count(statement);
  if (std::cmp_not_equal(wanted, parameters.size())) {
    return fail(ErrorKind::invalid_input, "{} parameters given, {} wanted", parameters.size(),
                wanted);
  }
  for (int index = 0; const Value& parameter : parameters) {
    if (bind_parameter(statement, ++index, parameter) != SQLITE_OK) return last_failure(connection);
  }
  return {};
}

std::atomic<bool> logs_kept_at_close{false};

void keep_log_on_close(sqlite3* connection, bool keep) {
  sqlite3_db_config(connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, keep ? 1 : 0, nullptr);
}

// SQLite's locks on a database file (os_unix.c): a connection in WAL mode holds a read lock on
// these bytes for as long as it is open, and the last to close takes a write lock on them.
constexpr off_t shared_first = 0x40000000 + 2;
constexpr off_t shared_size = 510;

// Whether a process other than this one has the database open, as far as this one can tell. The
// descriptor that asks is kept until the process ends: closing any descriptor of the file would
// let go of the locks that this process's connections hold on it. Only a process that folds logs
// as it closes asks, and only of the first few files that it closes, the index and its spools
// among them for a send; of the others it cannot tell.
bool open_elsewhere(const char* file) {
  constexpr std::size_t most_files_asked = 8;
  static std::mutex mutex;
  static auto* const asking = new std::map<std::string, int>;
  const std::lock_guard lock(mutex);
  auto found = asking->find(file);
  if (found == asking->end()) {
    if (asking->size() >= most_files_asked) return true;
    found = asking->emplace(file, ::open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)).first;
  }
  const int asks = found->second;
  if (asks < 0) return true;
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = shared_first;
  probe.l_len = shared_size;
  return ::fcntl(asks, F_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

// The last connection to close a database folds its log in under a lock that holds up every other
// process's reads and writes of the file until the fold has waited for the disk twice, which on a
// busy machine takes seconds. One that is to fold, and finds no other process with the file open,
// folds first under no lock that others wait for, and leaves the close only to empty the log.
void fold_beside_the_others(sqlite3* connection) {
  if (logs_kept_at_close) return;
  int kept = 0;
  sqlite3_db_config(connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, -1, &kept);
  const char* const file = sqlite3_db_filename(connection, "main");
  if (kept != 0 || file == nullptr || *file == '\0' || open_elsewhere(file)) return;
  // What this cannot fold, the close folds as it would have.
  sqlite3_wal_checkpoint_v2(connection, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// What a log of that many pages of 4 KiB and a commit past them take, with their headers and the
// file's. Zeros past the log's last frame read as its end.
constexpr std::int64_t log_room_bytes(int pages) { return (pages + 8) * (4096 + 24) + 32; }

thread_local LaterFolds* later_folds = nullptr;
std::atomic<KeptFold> kept_fold{nullptr};

}  // namespace

LaterFolds::LaterFolds() : outer_(std::exchange(later_folds, this)) {}

LaterFolds::~LaterFolds() {
  later_folds = outer_;
  const KeptFold on_kept = kept_fold.load();
  for (const std::string& file : files_) {
    if (on_kept != nullptr && on_kept(file)) continue;
    // A file deleted meanwhile is not made again. Closed, this leaves the log as the others expect.
    auto folding = Database::open_with(file, 0);
    if (folding && folding->keep_log()) std::ignore = folding->execute("PRAGMA wal_checkpoint");
  }
}

// Called by SQLite, through which nothing may be thrown: a file that cannot be noted is folded now.
bool LaterFolds::take(const char* file) noexcept {
  if (later_folds == nullptr || file == nullptr || *file == '\0') return false;
  std::vector<std::string>& files = later_folds->files_;
  try {
    if (std::ranges::find(files, file) == files.end()) files.emplace_back(file);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

Result<Database> Database::open(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_CREATE);
}

Result<Database> Database::open_with(const std::filesystem::path& path, int more_flags) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | more_flags;
  sqlite3* connection = nullptr;
  const int status = sqlite3_open_v2(path.c_str(), &connection, flags, synced_logs_vfs());
  Database database;
  database.connection_.reset(connection);  // Even a failed open leaves one to close.
  if (status != SQLITE_OK) return fail("{}: {}", sqlite3_errstr(status), path.native());
  note_opened(path);
  return database;
}

Result<> Database::fold_log(const std::filesystem::path& path, std::chrono::milliseconds patience) {
  std::error_code unknown;
  // A file without a log has nothing to fold; whoever makes one now also removes it.
  if (!std::filesystem::exists(path.native() + "-wal", unknown) && !unknown) return {};
  auto folding = open_with(path, 0);
  if (!folding) return std::filesystem::exists(path) ? fail(folding.error()) : Result<>{};
  // Our own busy handler is not needed here: SQLite's waits for the lock, and the fold is one step.
  KIV_TRY(folding->execute(fmt::format("PRAGMA busy_timeout = {}", patience.count())));
  const auto checkpoint = KIV_TRY(
      (folding->row<std::int64_t, std::int64_t, std::int64_t>("PRAGMA wal_checkpoint(TRUNCATE)")));
  if (checkpoint && std::get<0>(*checkpoint) != 0) {
    return fail(ErrorKind::would_block, "{}: {} of the {} pages of its log are folded in",
                path.native(), std::get<2>(*checkpoint), std::get<1>(*checkpoint));
  }
  return {};  // Closed as it was opened, it removes the log unless another connection holds it.
}

std::string Database::file() const {
  const char* name = sqlite3_db_filename(connection_.get(), "main");
  return name ? name : "";
}

Result<WalProgress> Database::tune(const Tuning& tuning) {
  busy_ = std::make_shared<BusyWait>(BusyWait{.file = file(),
                                              .timeout = tuning.busy_timeout,
                                              .long_wait = tuning.long_wait,
                                              .on_long_wait = tuning.on_long_wait});
  if (sqlite3_busy_handler(connection_.get(), BusyWait::retry, busy_.get()) != SQLITE_OK) {
    return failure();
  }
  // The attempts are one wait, which ends as a statement's does.
  const struct OneWait {
    BusyWait& wait;
    explicit OneWait(BusyWait& busy) : wait(busy) {
      wait.start_afresh();
      wait.one_of_many = true;
    }
    ~OneWait() {
      wait.one_of_many = false;
      wait.began.reset();
    }
  } one_wait{*busy_};
  WalProgress progress;
  while (progress.attempts < tuning.wal_attempts) {
    // Uneven sleeps pull apart processes that keep colliding.
    const milliseconds next_sleep(5 + progress.attempts++ % 10);
    const auto switched = execute("PRAGMA journal_mode = WAL");
    progress.ready = switched.has_value();
    if (progress.ready) break;
    if (switched.error().kind != ErrorKind::would_block) return fail(switched.error());
    if (busy_->waited_out) return std::unexpected(waited_out());
    if (tuning.on_busy) tuning.on_busy(progress, next_sleep);
    const milliseconds pause = busy_->pause_within(next_sleep);
    if (busy_->waited_out) return std::unexpected(waited_out());
    std::this_thread::sleep_for(pause);
    progress.slept += pause;
  }
  return progress;
}

// Whoever opens the file first reads the whole log, so it has to stay short. How the log is kept at
// close is changed only as the connection closes: a change of it here would have SQLite prepare
// every statement of the connection again.
int Database::fold_in_a_long_log(void* context, sqlite3* connection, const char* schema,
                                 int pages) {
  LogHook& hook = *static_cast<LogHook*>(context);
  if (pages >= hook.pages) {
    if (!LaterFolds::take(sqlite3_db_filename(connection, schema))) {
      sqlite3_wal_checkpoint(connection, schema);
    }
    hook.found_long = true;
  }
  return SQLITE_OK;
}

Database::LogHook& Database::log_hook() {
  std::unique_ptr<LogHook>& hook = connection_.get_deleter().hook;
  if (!hook) hook = std::make_unique<LogHook>();
  return *hook;
}

void fold_later_on(KeptFold fold) { kept_fold = fold; }

void keep_logs_at_close() { logs_kept_at_close = true; }

Result<> Database::keep_log() {
  KIV_TRY(write_waiting());
  return keep_log_as_set();
}

// Whether the log is kept at close is set again at each call, after a fold of a long log and for a
// process that has asked to keep logs since; the rest stays as it was set.
Result<> Database::keep_log_as_set() {
  keep_log_on_close(connection_.get(), logs_kept_at_close);
  LogHook& hook = log_hook();
  hook.found_long = false;
  if (!logs_kept_at_close && !log_kept_whole_) {
    // The last to close folds the log in and empties it, but leaves the file, whose folder is known
    // to be synced: the next process to write need not make it again, nor wait for the folder.
    int persist = 1;
    sqlite3_file_control(connection_.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    KIV_TRY(execute("PRAGMA journal_size_limit = 0"));
    log_kept_whole_ = true;
  }
  sqlite3_wal_hook(connection_.get(), fold_in_a_long_log, &hook);
  return {};
}

Result<> Database::write_lazily() {
  KIV_TRY(keep_log_as_set());
  return writes_as(Writes::lazily);
}

Result<> Database::write_waiting() { return writes_as(Writes::waiting); }

// SQLite sets a pragma as it prepares it, so one kept prepared is prepared again at each run: a
// connection lent for lazy writes, between uses that wait, would parse two a lend. SQLite is set
// once, before the first statement that may write or asks how it does; from then on a change
// holds from the next commit, within a transaction too. One asked for within a transaction
// before SQLite was set, which SQLite cannot set there, fails at once.
Result<> Database::writes_as(Writes wanted) {
  const Writes was = std::exchange(wanted_, wanted);
  if (syncs_every_commit_ || !in_transaction()) return {};
  Result<> set = set_writes();
  if (!set) wanted_ = was;
  return set;
}

Result<> Database::set_writes() {
  if (syncs_every_commit_ || wanted_ == Writes::unset) return {};
  if (sqlite3_exec(connection_.get(), "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return failure();
  }
  syncs_every_commit_ = true;
  return {};
}

void Database::fold_log_every(int pages) {
  if (!connection_) return;
  LogHook& hook = log_hook();
  hook.pages = std::max(pages, 1);
  sqlite3_wal_hook(connection_.get(), fold_in_a_long_log, &hook);
}

Result<> Database::make_room_in_log() {
  if (in_transaction() || KIV_TRY(value<std::string>("PRAGMA journal_mode")) != "wal") return {};
  // The write lock keeps every other writer, and a restart of the log, away from the file
  // meanwhile. It is not waited for: a log that another process writes now is given room at another
  // time.
  sqlite3_busy_handler(connection_.get(), nullptr, nullptr);
  const auto begun = execute("BEGIN IMMEDIATE");
  if (busy_) sqlite3_busy_handler(connection_.get(), BusyWait::retry, busy_.get());
  if (!begun) return fail(begun.error());
  struct Ended {
    Database& database;
    ~Ended() { std::ignore = database.execute("COMMIT"); }
  } ended{*this};
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(connection_.get(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) !=
          SQLITE_OK ||
      log == nullptr || log->pMethods == nullptr) {
    return {};
  }
  sqlite3_int64 size = 0;
  if (log->pMethods->xFileSize(log, &size) != SQLITE_OK ||
      size >= log_room_bytes(log_hook().pages)) {
    return {};
  }
  static const std::string zeros(64 << 10, '\0');
  const std::int64_t room = log_room_bytes(log_hook().pages);
  for (sqlite3_int64 at = size; at < room;) {
    const int piece = static_cast<int>(
        std::min<sqlite3_int64>(room - at, static_cast<sqlite3_int64>(zeros.size())));
    if (const int wrote = log->pMethods->xWrite(log, zeros.data(), piece, at); wrote != SQLITE_OK) {
      return fail(ErrorKind::other, "Making room in the log of {}: {}", file(),
                  sqlite3_errstr(wrote));
    }
    at += piece;
  }
  if (const int synced = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); synced != SQLITE_OK) {
    return fail(ErrorKind::other, "Syncing the log of {}: {}", file(), sqlite3_errstr(synced));
  }
  return {};
}

Result<Database::Statement> Database::take_prepared(std::string_view sql) {
  // Its place stays while it runs, empty, so that neither the run nor the give-back allocates.
  if (const auto kept = prepared_.find(sql); kept != prepared_.end() && kept->second) {
    return std::move(kept->second);
  }
  sqlite3_stmt* prepared = nullptr;
  const unsigned flags = prepared_.size() < most_prepared ? SQLITE_PREPARE_PERSISTENT : 0;
  if (sqlite3_prepare_v3(connection_.get(), sql.data(), static_cast<int>(sql.size()), flags,
                         &prepared, nullptr) != SQLITE_OK) {
    return failure();
  }
  return Statement(prepared);
}

// Reset, it holds no lock and no reading of the file, and none of the caller's texts.
void Database::give_back(std::string_view sql, Statement statement) {
  sqlite3_reset(statement.get());
  sqlite3_clear_bindings(statement.get());
  if (const auto kept = prepared_.find(sql); kept != prepared_.end()) {
    // Of two run at once, the one given back last is let go of.
    if (!kept->second) kept->second = std::move(statement);
    return;
  }
  if (prepared_.size() >= most_prepared) return;
  prepared_.try_emplace(std::string(sql), std::move(statement));
}

Result<> Database::run(std::string_view sql, std::initializer_list<Value> parameters,
                       const std::function<bool(Row)>& visit) {
  // Each statement waits for as long as the busy timeout, and the attempts of `tune` together.
  if (busy_ && !busy_->one_of_many) busy_->start_afresh();
  const AsThisConnection as_connection(busy_.get(), wanted_ == Writes::lazily);
  if (!syncs_every_commit_ && wanted_ != Writes::unset && !in_transaction() &&
      sets_writes_for(sql)) {
    KIV_TRY(set_writes());
  }
  Statement taken = KIV_TRY(take_prepared(sql));
  // Whatever the way out, after the failure has been read from the connection.
  const struct Giving {
    Database& database;
    std::string_view sql;
    Statement& statement;
    ~Giving() {
      if (statement) database.give_back(sql, std::move(statement));
    }
  } giving{*this, sql, taken};
  sqlite3_stmt* const statement = taken.get();
  KIV_TRY(bind(connection_.get(), statement, parameters));
  std::vector<Value> row;
  int status = SQLITE_OK;
  while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
    row.clear();
    const int width = sqlite3_column_count(statement);
    for (int index = 0; index < width; ++index) row.push_back(column(statement, index));
    if (!visit(row)) return {};
  }
  if (status != SQLITE_DONE) return failure();
  return {};
}

std::unexpected<Error> Database::failure() {
  // The statement's caller meets it as if it had given the notice itself.
  if (busy_ && busy_->thrown) std::rethrow_exception(std::exchange(busy_->thrown, nullptr));
  const int primary = sqlite3_errcode(connection_.get()) & 0xff;
  // Within `tune`, the mark stays for its loop to see.
  const bool waited =
      busy_ && (busy_->one_of_many ? busy_->waited_out : std::exchange(busy_->waited_out, false));
  if (!waited || (primary != SQLITE_BUSY && primary != SQLITE_PROTOCOL)) {
    return last_failure(connection_.get());
  }
  return waited_out();
}

std::unexpected<Error> Database::waited_out() const {
  const auto wait = os::WaitBound::to_name({busy_->file, busy_->waited_for}, busy_->cut_short);
  return fail(ErrorKind::would_block, "{}", wait.text());
}

std::int64_t Database::last_row_id() const { return sqlite3_last_insert_rowid(connection_.get()); }

std::size_t Database::changes() const { return sqlite3_changes64(connection_.get()); }

bool Database::in_transaction() const { return sqlite3_get_autocommit(connection_.get()) == 0; }

bool Database::read_only() const { return sqlite3_db_readonly(connection_.get(), "main") == 1; }

std::size_t Database::cache_bytes() const {
  int now = 0;
  int highest = 0;
  sqlite3_db_status(connection_.get(), SQLITE_DBSTATUS_CACHE_USED, &now, &highest, 0);
  return static_cast<std::size_t>(now);
}

void Database::Close::operator()(sqlite3* connection) const {
  if (hook && hook->found_long) keep_log_on_close(connection, false);
  fold_beside_the_others(connection);
  sqlite3_close_v2(connection);
}

void Database::Finalize::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Database::Rollback::~Rollback() {
  sqlite3* connection = database.connection_.get();
  if (sqlite3_get_autocommit(connection) == 0) {
    sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

}  // namespace kiv::sqlite
