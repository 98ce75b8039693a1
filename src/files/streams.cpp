// Buffered remote streams: 30 entries, each with a 16384-byte buffer over
// one remote file. Reads are served from the buffer and refilled a buffer
// at a time; writes gather in it and go to the daemon when it is full, on
// a seek, a tell, a rewind or the close. A stream is the value index + 1.
//
// The table is library state: it is touched only on the application's
// thread under the library lock, like the daemon request table below it.
//
// A relative seek that leaves a read entry's buffered window is sent as an
// absolute one (the caller's position plus the offset): the daemon's own
// position lies after the buffered bytes, not at the caller's.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "files/files.h"
#include "state/state.h"
#include "support/kbl.h"

using zelm::state::lib;

namespace {

constexpr int kEntries = 30;
constexpr int kBufferSize = 16384;
constexpr size_t kTokenSize = 40; // a scanned token and its NUL

enum Access { kNone = 0, kRead = 1, kWrite = 2, kAppend = 3 };

struct Entry {
    int handle = -1; // daemon request table slot; -1: free
    int access = kNone;
    int type = 0;
    std::unique_ptr<char[]> buffer;
    int limit = 0;
    int position = 0;
    long file_position = 0;
};

Entry* table() {
    static Entry entries[kEntries];
    return entries;
}

Entry* entry(long stream) {
    if (stream < 1 || stream > kEntries) return nullptr;
    Entry* e = &table()[stream - 1];
    return e->handle >= 0 ? e : nullptr;
}

void free_entry(Entry& e) {
    e = Entry{};
}

bool writing(const Entry& e) {
    return e.access == kWrite || e.access == kAppend;
}

// Sends the bytes waiting in a write entry's buffer.
bool flush(Entry& e) {
    int sent = 0;
    while (sent < e.position) {
        int n = zelm::files::dro_fwrite(e.buffer.get() + sent, 1, e.position - sent, e.handle);
        if (n <= 0) return false;
        sent += n;
    }
    e.position = 0;
    return true;
}

// Refills a read entry's buffer; false at the end of the file or on failure.
bool refill(Entry& e) {
    int n = zelm::files::dro_fread(e.buffer.get(), 1, kBufferSize, e.handle);
    if (n <= 0) return false;
    e.limit = n;
    e.position = 0;
    return true;
}

// The next byte of a read entry, or -1 at the end.
int next_byte(Entry& e) {
    if (e.position >= e.limit && !refill(e)) return -1;
    ++e.file_position;
    return static_cast<unsigned char>(e.buffer[e.position++]);
}

// Gives the last byte back; only possible while it is still in the buffer.
void push_back(Entry& e) {
    if (e.position > 0) {
        --e.position;
        --e.file_position;
    }
}

// Reads a line; `put` stores each kept byte and returns false when it
// cannot. 1 when a line was read, 0 at the end of the file first.
template <typename Put> int read_line(Entry& e, Put&& put) {
    bool any = false;
    for (;;) {
        int c = next_byte(e);
        if (c < 0) return any ? 1 : 0;
        any = true;
        if (c == '\n') return 1;
        if (c == '\r') continue;
        if (!put(static_cast<char>(c))) return 0;
    }
}

} // namespace

namespace zelm::files {

int fileR_find_by_fp(long stream, int* index) {
    bool ok = stream >= 1 && stream <= kEntries;
    *index = ok ? static_cast<int>(stream - 1) : -1;
    return ok ? 1 : 0;
}

int fileR_find_by_handle(int handle, int* index) {
    for (int i = 0; i < kEntries; ++i) {
        if (table()[i].handle == handle && handle >= 0) {
            *index = i;
            return 1;
        }
    }
    *index = -1;
    return 0;
}

int fileR_fopen(long* stream, const char* path, int mode, int text) {
    int i = 0;
    while (i < kEntries && table()[i].handle >= 0)
        ++i;
    if (i == kEntries) return 0;
    int daemon_mode, access, limit;
    switch (mode) {
    case 0:
        daemon_mode = 2, access = kWrite, limit = kBufferSize;
        break;
    case 1:
        daemon_mode = 1, access = kRead, limit = 0;
        break;
    case 3:
        daemon_mode = 3, access = kAppend, limit = kBufferSize;
        break;
    default:
        return 0;
    }
    if (text != 0 && text != 1) return 0;
    Entry& e = table()[i];
    e.buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    *stream = 0;
    int handle = -1;
    if (!dro_fopen(&handle, path, daemon_mode, text == 1 ? 1 : 2)) {
        free_entry(e);
        return 0;
    }
    e.handle = handle;
    e.access = access;
    e.type = text == 1 ? 1 : 2;
    e.limit = limit;
    e.position = 0;
    e.file_position = 0;
    *stream = i + 1;
    return 1;
}

int fileR_fclose(long stream) {
    Entry* e = entry(stream);
    if (!e) return 0;
    if (writing(*e) && e->position > 0 && !flush(*e)) return 0;
    if (!dro_fclose(e->handle)) return 0;
    free_entry(*e);
    return 1;
}

int fileR_fread(long stream, int size, int count, void* buffer) {
    Entry* e = entry(stream);
    if (!e || e->access != kRead || size < 1 || count < 1) return 0;
    long long wanted = static_cast<long long>(size) * count;
    char* out = static_cast<char*>(buffer);
    for (;;) {
        long long held = e->limit - e->position;
        long long take = held < wanted ? held : wanted;
        std::memcpy(out, e->buffer.get() + e->position, static_cast<size_t>(take));
        out += take;
        e->position += static_cast<int>(take);
        e->file_position += static_cast<long>(take);
        wanted -= take;
        if (wanted == 0) return count;
        if (wanted >= kBufferSize) {
            // Large reads go straight to the caller, several requests at a time.
            long got = zelm::files::dro_read_ahead(out, static_cast<long>(wanted), e->handle);
            if (got > 0) e->file_position += got;
            wanted -= got > 0 ? got : 0;
            return count - static_cast<int>((wanted + size - 1) / size);
        }
        if (!refill(*e)) return count - static_cast<int>((wanted + size - 1) / size);
    }
}

int fileR_fwrite(long stream, int size, int count, const void* data) {
    Entry* e = entry(stream);
    if (!e || !writing(*e) || size < 1 || count < 1) return 0;
    long long left = static_cast<long long>(size) * count;
    const char* in = static_cast<const char*>(data);
    for (;;) {
        long long room = e->limit - e->position;
        if (room > left) {
            std::memcpy(e->buffer.get() + e->position, in, static_cast<size_t>(left));
            e->position += static_cast<int>(left);
            e->file_position += static_cast<long>(left);
            return count;
        }
        std::memcpy(e->buffer.get() + e->position, in, static_cast<size_t>(room));
        in += room;
        left -= room;
        e->position = e->limit;
        e->file_position += static_cast<long>(room);
        if (!flush(*e)) return 0;
        if (left == 0) return count;
    }
}

int fileR_feof(long stream) {
    Entry* e = entry(stream);
    if (!e) return 0;
    if (e->access == kRead && e->position < e->limit) return 0;
    return dro_feof(e->handle);
}

int fileR_fseek(long stream, long offset, int origin) {
    Entry* e = entry(stream);
    if (!e) return 1;
    int at = 0;
    if (writing(*e)) {
        if (e->position > 0 && !flush(*e)) return 1;
        if (dro_fseek(e->handle, offset, origin, &at) != 0) return 1;
        e->position = 0;
        e->file_position = at;
        return 0;
    }
    if (origin < 0 || origin > 2) return 1;
    if (origin != 2) {
        long target = origin == 0 ? offset : e->file_position + offset;
        long index = e->position + (target - e->file_position);
        if (index >= 0 && index < e->limit) {
            e->position = static_cast<int>(index);
            e->file_position = target;
            return 0;
        }
        // Outside the window: absolute, from the caller's position.
        offset = target;
        origin = 0;
    }
    if (dro_fseek(e->handle, offset, origin, &at) != 0) return 1;
    e->limit = 0;
    e->position = 0;
    e->file_position = at;
    // A seek to the end (or past it) leaves nothing to refill; that is no failure.
    refill(*e);
    return 0;
}

long fileR_ftell(long stream) {
    Entry* e = entry(stream);
    if (!e) return -1;
    if (e->access == kRead) return e->file_position;
    if (e->position > 0 && !flush(*e)) return -1;
    int at = dro_ftell(e->handle);
    if (at < 0) return -1;
    e->position = 0;
    e->file_position = at;
    return at;
}

int fileR_rewind(long stream) {
    Entry* e = entry(stream);
    if (!e) return 0;
    if (writing(*e) && e->position > 0 && !flush(*e)) return 0;
    if (!dro_frewind(e->handle)) return 0;
    e->position = 0;
    if (e->access == kRead) e->limit = 0;
    e->file_position = 0;
    return 1;
}

int fileR_readline(long stream, char* buffer) {
    Entry* e = entry(stream);
    if (!e || e->access != kRead || !buffer) return 0;
    size_t n = 0;
    int result = read_line(*e, [&](char c) {
        buffer[n++] = c;
        return true;
    });
    buffer[n] = '\0';
    return result;
}

int fileR_readlineP(long stream) {
    Entry* e = entry(stream);
    if (!e || e->access != kRead) return 0;
    zelm::state::LineBuffer& line = lib().line;
    line.length = 0;
    int result = read_line(*e, [&](char c) {
        if (line.length + 1 >= line.capacity) {
            size_t grown = line.capacity + zelm::state::kLineBufferGrowth;
            char* p = static_cast<char*>(kbl_realloc(line.data, grown));
            if (!p) return false;
            line.data = p;
            line.capacity = grown;
        }
        line.data[line.length++] = c;
        return true;
    });
    if (line.data) line.data[line.length] = '\0';
    return result;
}

int fileR_writeline(long stream, int newline, const char* text) {
    std::string copy(text ? text : "");
    if (newline) copy.push_back('\n');
    if (copy.empty()) return entry(stream) ? 1 : 0;
    int n = fileR_fwrite(stream, 1, static_cast<int>(copy.size()), copy.data());
    return n == static_cast<int>(copy.size()) ? 1 : 0;
}

int fileR_unlink(const char* path) {
    return dro_funlink(path);
}

int fileR_stat(const char* path, int* kind) {
    return dro_fstat(path, kind);
}

namespace {

// Reads one byte of a remote stream for the scanner; -1 at the end.
int scan_byte(long stream) {
    Entry* e = entry(stream);
    return e && e->access == kRead ? next_byte(*e) : -1;
}

enum class Token { integer, number, word };

// Skips white space, then takes a token into `out` (at most 39 bytes; a
// longer token ends there and the rest stays in the stream).
void scan_token(long stream, Token kind, char* out) {
    size_t n = 0;
    int c;
    do
        c = scan_byte(stream);
    while (c >= 0 && std::isspace(c));
    int signs = 0, dots = 0, exponents = 0;
    while (c >= 0 && !std::isspace(c) && n + 1 < kTokenSize) {
        bool take;
        if (kind == Token::word) {
            take = true;
        } else if (c == '+' || c == '-') {
            take = ++signs <= 2;
        } else if (std::isdigit(c)) {
            take = true;
        } else if (kind == Token::number && c == '.') {
            take = ++dots <= 1;
        } else if (kind == Token::number && (c == 'e' || c == 'E')) {
            take = ++exponents <= 1;
        } else {
            take = false;
        }
        if (!take) break;
        out[n++] = static_cast<char>(c);
        c = scan_byte(stream);
    }
    out[n] = '\0';
    if (c >= 0 && !std::isspace(c)) {
        if (Entry* e = entry(stream)) push_back(*e);
    }
}

} // namespace

int fileR_fscanf(FILE* stream, int local, const char* conversion, void* target) {
    if (!conversion || !target) return -1;
    std::string conv;
    if (conversion[0] == 'l' && (conversion[1] == 'e' || conversion[1] == 'f'))
        conv.assign(conversion, 2);
    else if (std::strchr("cdefs", conversion[0]) && conversion[0])
        conv.assign(conversion, 1);
    else
        return -1;
    std::string format = "%" + conv;
    if (ZelmChanType != CHAN_SOCKET || local != 0)
        return std::fscanf(stream, format.c_str(), target) == 1 ? 1 : -1;
    long s = static_cast<long>(reinterpret_cast<intptr_t>(stream));
    if (conv == "c") {
        int c = scan_byte(s);
        if (c < 0) return -1;
        *static_cast<char*>(target) = static_cast<char>(c);
        return 1;
    }
    char token[kTokenSize];
    scan_token(s, conv == "d" ? Token::integer : conv == "s" ? Token::word : Token::number, token);
    if (!token[0]) return -1;
    return std::sscanf(token, format.c_str(), target) == 1 ? 1 : -1;
}

} // namespace zelm::files
