// The daemon's file service; see file_service.h for the design.
#include "file_service.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "wire/category.h"
#include "wire/packet.h"

namespace zelm::daemon {
namespace {

// Larger FREAD requests are cut down to this limit, not refused; read_file then checks that the
// framed packet still fits under the packet limit.
constexpr long kReadLimit = 30208; // bytes one FREAD answer may carry
// FREADs of one process done in one turn of a worker at most: enough to
// spare the loop most wake-ups, few enough that the first answer of a
// batch is not held long.
constexpr size_t kReadBatch = 4;

// A whole decimal number (optional minus sign), nothing else.
template <typename T> bool parse_number(std::string_view word, T& out) {
    // An empty word is refused before from_chars. from_chars takes no leading plus sign or blank,
    // so "+5" and " 5" fail. The end must reach the word's end, so "12x" fails. A number too large
    // for T gives result_out_of_range and fails too.
    if (word.empty()) return false;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
    return ec == std::errc() && end == word.data() + word.size();
}

// Splits off the first word (ended by one space).
std::string_view take_word(std::string_view& rest) {
    // With no space, the whole rest is the word and rest becomes empty. Two spaces in a row give
    // an empty next word, which parse_number then refuses.
    size_t space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return word;
}

// A text body: up to its first NUL (the padding).
std::string_view text_of(std::string_view body) {
    // With no NUL, find returns npos and substr keeps the whole body.
    return body.substr(0, body.find('\0'));
}

// Numbers of a text body, exactly `n` of them.
template <typename... T> bool parse_words(std::string_view body, T&... out) {
    std::string_view rest = text_of(body);
    // The fold fills each output from the next word in order and stops at the first word that
    // fails.
    bool ok = (parse_number(take_word(rest), out) && ...);
    // Text left after the last number fails here, so "3 7 9" is refused where two numbers are
    // wanted.
    return ok && rest.empty();
}

// Address and seq stay empty here; work() fills them in after run, and request() fills them in for
// its own refusal.
FileService::Answer fack(std::string body = {}) {
    FileService::Answer a;
    a.category = "FACK";
    a.body = std::move(body);
    return a;
}

FileService::Answer fnak(std::string reason) {
    FileService::Answer a;
    a.category = "FNAK";
    a.body = std::move(reason);
    return a;
}

} // namespace

FileService::FileService(EventLoop& loop, FileServiceOptions options, Deliver deliver)
    : loop_(loop), options_(std::move(options)), root_(options_.root, options_.force_walk),
      deliver_(std::move(deliver)) {
    // The eventfd is non-blocking, so the read in on_answers never stalls the loop; the loop
    // watches it only if it was made.
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake_) loop_.add(wake_.get(), EPOLLIN, [this](uint32_t) { on_answers(); });
    // A workers option below 1 still starts one thread.
    int n = options_.workers < 1 ? 1 : options_.workers;
    for (int i = 0; i < n; ++i)
        workers_.emplace_back([this] { work(); });
}

// Workers wait on work_cv_ while holding mutex_, so stopping_ is set under that mutex. Each worker
// returns at its next wait even if ready_ still holds clients, and those jobs are dropped. All
// threads are joined before the eventfd watch is removed, so no post follows the removal.
FileService::~FileService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : workers_)
        t.join();
    if (wake_) loop_.remove(wake_.get());
}

int FileService::open_files() const {
    std::lock_guard lock(mutex_);
    return open_total_;
}

void FileService::request(const std::string& address, uint64_t seq, const std::string& work_dir,
                          int category, std::string_view body, size_t offset) {
    std::unique_lock lock(mutex_);
    // Clients are keyed by address; seq tells a new process apart from an earlier one under the
    // same address.
    auto& slot = clients_[address];
    // A different seq means a new process. The old Client is marked gone, so a worker that holds
    // it stops after its current job, and a fresh Client takes the map slot.
    if (!slot || slot->seq != seq) {
        if (slot) slot->gone = true; // an old process under a reused address
        slot = std::make_shared<Client>();
        slot->address = address;
        slot->seq = seq;
        slot->work_dir = work_dir;
    }
    Client& c = *slot;
    // Over the queue limit the request is refused at once, and the lock is released first so
    // deliver_ runs without mutex_ held.
    if (c.jobs.size() >= options_.queue_limit) {
        lock.unlock();
        Answer a = fnak("too many file requests waiting");
        a.address = address;
        a.seq = seq;
        deliver_(a);
        return;
    }
    c.jobs.push_back(Job{category, std::string(body), offset});
    // busy keeps a client in ready_ at most once, so only one worker serves a process and its
    // answers keep request order. notify_one comes after the unlock, so the woken worker does not
    // block on the mutex straight away.
    if (!c.busy) {
        c.busy = true;
        ready_.push_back(slot);
        lock.unlock();
        work_cv_.notify_one();
    }
}

void FileService::process_ended(const std::string& address) {
    std::shared_ptr<Client> c;
    {
        std::lock_guard lock(mutex_);
        auto it = clients_.find(address);
        if (it == clients_.end()) return;
        // Moving the shared_ptr out keeps the Client alive for a worker that still holds it; gone
        // makes that worker drop the rest.
        c = std::move(it->second);
        clients_.erase(it);
        c->gone = true;
        c->jobs.clear();
        // Only files already in the table are counted down here. An open still under way sees gone
        // in open_file and returns its own reservation.
        open_total_ -= static_cast<int>(c->files.size());
        // A job under way keeps its file until it ends; the rest close here.
        c->files.clear();
    }
}

void FileService::work() {
    std::vector<Answer> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        // The predicate guards against spurious wake-ups.
        work_cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        std::shared_ptr<Client> c = std::move(ready_.front());
        ready_.pop_front();
        // A client that ended, or whose jobs were cleared after it was queued, is dropped here
        // with busy cleared.
        if (c->gone || c->jobs.empty()) {
            c->busy = false;
            continue;
        }
        // Reads that already wait behind this one are done in the same turn
        // and answered together: one wake-up of the loop and one write to
        // the process for several answers. They are the process's own next
        // answers anyway, so nobody else waits longer.
        for (;;) {
            Job job = std::move(c->jobs.front());
            c->jobs.pop_front();
            // mutex_ is not held during run, so I/O never holds it; the shared_ptr keeps the
            // Client alive if process_ended removes it meanwhile.
            lock.unlock();
            Answer answer = run(*c, job);
            answer.address = c->address;
            answer.seq = c->seq;
            batch.push_back(std::move(answer));
            lock.lock();
            // The batch grows only while this job and the next one are both FREADs, up to
            // kReadBatch. E.g. the queue READ READ READ READ READ SEEK gives a first batch of four
            // reads; the client then goes back to ready_ for the fifth.
            if (job.category != wire::kFRead || batch.size() >= kReadBatch || c->gone ||
                c->jobs.empty() || c->jobs.front().category != wire::kFRead)
                break;
        }
        lock.unlock();
        post(batch);
        batch.clear();
        lock.lock();
        if (!c->gone && !c->jobs.empty()) {
            // The client is queued at the back of ready_, so other processes get a turn between
            // this one's batches; busy stays true so request() does not queue it twice.
            ready_.push_back(c); // stays busy: its next request follows
        } else {
            c->busy = false;
        }
    }
}

// Several posts before the loop reads add into one eventfd counter and give one wake-up; the
// answers themselves wait in answers_.
void FileService::post(std::vector<Answer>& batch) {
    {
        std::lock_guard lock(mutex_);
        for (Answer& a : batch)
            answers_.push_back(std::move(a));
    }
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void FileService::on_answers() {
    uint64_t count;
    (void)!::read(wake_.get(), &count, sizeof count);
    std::deque<Answer> ready;
    {
        std::lock_guard lock(mutex_);
        // The swap takes every waiting answer at once, so deliver_ runs without mutex_ and each
        // answer is delivered once.
        ready.swap(answers_);
    }
    for (Answer& a : ready)
        deliver_(a);
}

FileService::Answer FileService::run(Client& client, const Job& job) {
    switch (job.category) {
    case wire::kFOpen:
        return open_file(client, job.body);
    case wire::kFClose:
        return close_file(client, job.body);
    case wire::kFRead:
        return read_file(client, job.body);
    case wire::kFWrite:
        return write_file(client, job);
    case wire::kFUnlink:
    case wire::kFStat:
        return path_op(client, job.category, job.body);
    default:
        // FEOF, FSEEK, FTELL, FREWIND and any unknown code land here; file_op refuses the codes it
        // does not handle.
        return file_op(client, job.category, job.body);
    }
}

// The caller gets its own shared_ptr, so the file stays open for this job through a concurrent
// FCLOSE or process_ended.
std::shared_ptr<FileService::OpenFile> FileService::find_file(Client& client, int id) {
    std::lock_guard lock(mutex_);
    auto it = client.files.find(id);
    return it == client.files.end() ? nullptr : it->second;
}

FileService::Answer FileService::open_file(Client& client, std::string_view body) {
    // "path mode type": the path may hold blanks, the two words after it not.
    std::string_view text = text_of(body);
    size_t last = text.rfind(' ');
    // The last two spaces split the text. E.g. "a b.txt READ TEXT" gives the path "a b.txt", mode
    // READ and type TEXT. With fewer than two spaces middle is npos, and middle at 0 would leave
    // an empty path; both are refused.
    size_t middle = last == std::string_view::npos ? last : text.rfind(' ', last - 1);
    if (middle == std::string_view::npos || middle == 0) return fnak("malformed FOPEN request");
    std::string_view path = text.substr(0, middle);
    std::string_view mode_word = text.substr(middle + 1, last - middle - 1);
    std::string_view type_word = text.substr(last + 1);
    // The mode codes match OpenFile::mode: 1 READ, 2 WRITE, 3 APPEND.
    int mode = mode_word == "READ" ? 1 : mode_word == "WRITE" ? 2 : mode_word == "APPEND" ? 3 : 0;
    if (!mode) return fnak("unknown mode " + std::string(mode_word));
    if (type_word != "TEXT" && type_word != "BINARY")
        return fnak("unknown type " + std::string(type_word));

    std::string rel, reason;
    if (!root_.relative(client.work_dir, path, rel, reason)) {
        Answer a = fnak(reason);
        a.log = "file request refused: " + std::string(path) + ": " + reason;
        return a;
    }
    {
        std::lock_guard lock(mutex_);
        // Limits are checked and a slot is reserved under one lock, so opens on two workers cannot
        // both take the last slot.
        if (static_cast<int>(client.files.size()) >= options_.per_process)
            return fnak("too many open files for this process");
        if (open_total_ >= options_.total) return fnak("too many open files in the daemon");
        ++open_total_; // reserved while the open runs
    }
    int flags = mode == 1   ? O_RDONLY
                : mode == 2 ? O_WRONLY | O_CREAT | O_TRUNC
                            : O_WRONLY | O_CREAT | O_APPEND;
    // Non-blocking, so that a FIFO cannot hold a worker; cleared below.
    auto file = std::make_shared<OpenFile>();
    // The mode 0666 is further reduced by the umask, as open always does.
    file->fd = root_.open(rel, flags | O_NONBLOCK, 0666, reason);
    file->mode = mode;
    struct stat st;
    // A FIFO, device or directory opened here is closed again; only regular files are kept.
    if (file->fd && (::fstat(file->fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        file->fd.reset();
        reason = "not a regular file";
    }
    // F_SETFL with only O_APPEND, or 0, clears O_NONBLOCK and keeps append mode; F_SETFL leaves
    // the access mode alone.
    if (file->fd) ::fcntl(file->fd.get(), F_SETFL, flags & O_APPEND);
    std::lock_guard lock(mutex_);
    // Both failures return the reservation. If the process ended during the open, the new
    // descriptor closes when file goes out of scope.
    if (!file->fd || client.gone) {
        --open_total_;
        Answer a = fnak(file->fd ? "process ended" : reason);
        if (reason.find("file root") != std::string::npos ||
            reason.find("symbolic") != std::string::npos)
            a.log = "file request refused: " + std::string(path) + ": " + reason;
        return a;
    }
    // Ids start at 1 and only increase within one Client, so one process never gets a closed id
    // back.
    int id = client.next_id++;
    client.files[id] = std::move(file);
    return fack(std::to_string(id));
}

FileService::Answer FileService::close_file(Client& client, std::string_view body) {
    int id;
    if (!parse_words(body, id)) return fnak("malformed FCLOSE request");
    std::shared_ptr<OpenFile> file;
    {
        std::lock_guard lock(mutex_);
        auto it = client.files.find(id);
        if (it == client.files.end()) return fnak("unknown file id");
        file = std::move(it->second);
        // The entry leaves the table and the count before close, so the id is gone for later
        // requests even if close fails.
        client.files.erase(it);
        --open_total_;
    }
    // release() hands the descriptor over, so UniqueFd does not close it a second time.
    int fd = file->fd.release();
    // EINTR from close is answered as success.
    if (::close(fd) != 0 && errno != EINTR) return fnak(std::strerror(errno));
    return fack();
}

FileService::Answer FileService::read_file(Client& client, std::string_view body) {
    int id;
    long wanted;
    if (!parse_words(body, id, wanted) || wanted < 1) return fnak("malformed FREAD request");
    auto file = find_file(client, id);
    if (!file) return fnak("unknown file id");
    if (file->mode != 1) return fnak("file not opened for reading");
    if (wanted > kReadLimit) wanted = kReadLimit;
    // The packet is framed around the bytes: "NNNNNN<address> dro FACK <bytes>".
    std::string head = client.address + " dro FACK ";
    // The answer body is the whole packet: length digits, then the header, then the file bytes
    // read straight into place.
    size_t start = wire::kLengthDigits + head.size();
    // Refused when the header plus the wanted bytes would reach the packet limit, e.g. with a long
    // address.
    if (start + static_cast<size_t>(wanted) >= wire::kPacketLimit) return fnak("address too long");
    Answer a = fack();
    a.framed = true;
    a.body.resize(start + static_cast<size_t>(wanted));
    std::memcpy(a.body.data() + wire::kLengthDigits, head.data(), head.size());
    char* bytes = a.body.data() + start;
    size_t got = 0;
    // The loop goes on after a short read until the wanted count or end of file is reached; EINTR
    // retries.
    while (got < static_cast<size_t>(wanted)) {
        ssize_t n = ::read(file->fd.get(), bytes + got, static_cast<size_t>(wanted) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fnak(std::strerror(errno));
        if (n == 0) {
            file->eof = true;
            break;
        }
        got += static_cast<size_t>(n);
    }
    // Nothing read means end of file: FNAK with body "0", and eof is already set.
    if (got == 0) return fnak("0"); // end of file
    a.body.resize(start + got);
    char digits[wire::kLengthDigits + 1];
    // The length counts the header and the bytes but not the digits themselves; the zero-padded
    // text is copied without its NUL.
    std::snprintf(digits, sizeof digits, "%06zu", head.size() + got);
    std::memcpy(a.body.data(), digits, wire::kLengthDigits);
    a.file_bytes = got;
    return a;
}

FileService::Answer FileService::write_file(Client& client, const Job& job) {
    // "id count " then count data bytes, then the packet's padding: exactly
    // the NULs that make a packet that ended with the data a multiple of 4.
    std::string_view rest = job.body;
    int id;
    long count;
    if (!parse_number(take_word(rest), id) || !parse_number(take_word(rest), count) || count < 0)
        return fnak("malformed FWRITE request");
    size_t n = static_cast<size_t>(count);
    // data_end is where the data ends in the whole packet. E.g. offset 30, header "7 5 " (4 bytes)
    // and count 5 give 39, so padding is (4 - 3) % 4 = 1, and rest must be 5 bytes, or 6 with one
    // trailing NUL.
    size_t data_end = job.offset + (job.body.size() - rest.size()) + n;
    size_t padding = (4 - data_end % 4) % 4;
    if (rest.size() < n || (rest.size() != n && rest.size() != n + padding) ||
        rest.substr(n).find_first_not_of('\0') != std::string_view::npos)
        return fnak("FWRITE count does not match its data");
    auto file = find_file(client, id);
    if (!file) return fnak("unknown file id");
    if (file->mode == 1) return fnak("file opened for reading");
    // Partial writes continue from where they stopped; EINTR retries.
    for (size_t done = 0; done < n;) {
        ssize_t w = ::write(file->fd.get(), rest.data() + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fnak(std::strerror(errno));
        done += static_cast<size_t>(w);
    }
    return fack();
}

FileService::Answer FileService::file_op(Client& client, int category, std::string_view body) {
    int id;
    long offset = 0;
    int origin = 0;
    bool parsed =
        category == wire::kFSeek ? parse_words(body, id, offset, origin) : parse_words(body, id);
    if (!parsed) return fnak("malformed request");
    auto file = find_file(client, id);
    if (!file) return fnak("unknown file id");
    int fd = file->fd.get();
    switch (category) {
    case wire::kFEof:
        // The flag is set only when read_file reached end of file, and cleared by seek and rewind;
        // there is no probe here.
        return fack(file->eof ? "1" : "0");
    case wire::kFTell: {
        off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at < 0) return fnak(std::strerror(errno));
        return fack(std::to_string(at));
    }
    case wire::kFSeek: {
        if (origin < 0 || origin > 2) return fnak("bad origin");
        // Origin 0, 1 and 2 map to SEEK_SET, SEEK_CUR and SEEK_END.
        off_t at = ::lseek(fd, offset, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
        if (at < 0) return fnak(std::strerror(errno));
        file->eof = false;
        return fack(std::to_string(at));
    }
    case wire::kFRewind:
        if (::lseek(fd, 0, SEEK_SET) < 0) return fnak(std::strerror(errno));
        file->eof = false;
        return fack();
    default:
        return fnak("unknown file request");
    }
}

FileService::Answer FileService::path_op(Client& client, int category, std::string_view body) {
    std::string_view path = text_of(body);
    std::string rel, reason;
    // FUNLINK and FSTAT go through the same root confinement as FOPEN.
    bool ok = root_.relative(client.work_dir, path, rel, reason);
    if (ok && category == wire::kFUnlink) {
        if (root_.unlink(rel, reason)) return fack();
    } else if (ok) {
        // O_PATH needs no read permission on the file, which is enough for fstat. The answer is 1
        // for a directory, 2 for a regular file, 0 for anything else.
        UniqueFd fd = root_.open(rel, O_PATH, 0, reason);
        struct stat st;
        if (fd && ::fstat(fd.get(), &st) == 0)
            return fack(S_ISDIR(st.st_mode) ? "1" : S_ISREG(st.st_mode) ? "2" : "0");
        // fstat failed, so its errno becomes the reason; a failed open keeps the reason from
        // root_.
        if (fd) reason = std::strerror(errno);
    }
    Answer a = fnak(reason);
    // Only refusals that mention the file root or symbolic links are logged, as in open_file.
    if (reason.find("file root") != std::string::npos ||
        reason.find("symbolic") != std::string::npos)
        a.log = "file request refused: " + std::string(path) + ": " + reason;
    return a;
}

} // namespace zelm::daemon
