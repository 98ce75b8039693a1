// The file calls that work on local and remote files alike. A call is
// remote when the process reaches its daemon through a socket and the
// caller did not ask for a local file; a remote stream is the value 1..30
// of a buffered remote stream carried in the FILE pointer. A program on a
// pipe channel (or none) always works on local files.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "files/files.h"
#include "platform/platform.h"
#include "state/state.h"
#include "support/kbl.h"

using zelm::state::lib;

namespace {

// A local line is read in pieces of at most 1024 bytes plus the NUL that fgets adds; readline
// keeps reading while the joined line is a whole number of such pieces and has no LF yet.
constexpr int kLocalPiece = 1025; // one fgets of a long local line
// The same byte as the \x1a in cut_line's set; a line that begins with it counts as no line.
constexpr char kEndOfText = 26;

// Any nonzero `local` keeps the call on local files, even on a socket channel.
bool remote(int local) {
    return ZelmChanType == CHAN_SOCKET && local == 0;
}

// A remote stream is no real FILE: the pointer carries the number 1..30 that fileR_fopen gave, and
// this turns it back.
long stream_value(FILE* stream) {
    return static_cast<long>(reinterpret_cast<intptr_t>(stream));
}

FILE* as_stream(long value) {
    return reinterpret_cast<FILE*>(static_cast<intptr_t>(value));
}

// Mode codes match fileR_fopen: 0 write, 1 read, 3 append. Type 1 is text and any other type
// binary; an unknown mode gives nullptr, so the open fails.
const char* local_mode(int mode, int type) {
    bool text = type == 1;
    switch (mode) {
    case 0:
        return text ? "w" : "wb";
    case 1:
        return text ? "r" : "rb";
    case 3:
        return text ? "a" : "ab";
    default:
        return nullptr;
    }
}

// Cuts a line at its first CR, LF or end-of-text mark; false when the line
// begins with the mark.
bool cut_line(char* line) {
    // For "abc\r\n" the cut lands on the CR and leaves "abc"; a line that is only a LF becomes
    // empty but still counts as read.
    if (line[0] == kEndOfText) return false;
    line[std::strcspn(line, "\r\n\x1a")] = '\0';
    return true;
}

} // namespace

namespace zelm::files {

// fileR_fopen takes only 0 or 1 for text, so every type other than 1 is passed as binary.
int fopen(FILE** stream, const char* path, int mode, int type, int local) {
    if (remote(local)) {
        long value = 0;
        int ok = fileR_fopen(&value, path, mode, type == 1 ? 1 : 0);
        if (ok) *stream = as_stream(value);
        return ok;
    }
    const char* m = local_mode(mode, type);
    if (!m) return 0;
    *stream = kbl_fopen(path, m);
    return *stream ? 1 : 0;
}

FILE* file_fopen(const char* path, const char* mode, int local) {
    // A mode ending in '+' is refused. 'r' gives 1, 'w' gives 0 and any other first letter append
    // (3); only a two-byte mode whose second byte is 'b' is binary, so "rt" opens as text.
    if (!mode || !*mode || mode[std::strlen(mode) - 1] == '+') return nullptr;
    int m = mode[0] == 'r' ? 1 : mode[0] == 'w' ? 0 : 3;
    bool binary = std::strlen(mode) == 2 && mode[1] == 'b';
    if (remote(local)) {
        long value = 0;
        return fileR_fopen(&value, path, m, binary ? 0 : 1) ? as_stream(value) : nullptr;
    }
    return kbl_fopen(path, local_mode(m, binary ? 0 : 1));
}

int fclose(FILE* stream, int local) {
    if (remote(local)) return fileR_fclose(stream_value(stream));
    if (!stream) return 0;
    return kbl_fclose(stream) == 0 ? 1 : 0;
}

// Unlike fclose (1 or 0), this keeps the C convention: 0 on success, -1 on failure, and locally
// the result of kbl_fclose as it comes.
int file_fclose(FILE* stream, int local) {
    if (remote(local)) return fileR_fclose(stream_value(stream)) == 1 ? 0 : -1;
    return stream ? kbl_fclose(stream) : -1;
}

int feof(FILE* stream, int local) {
    if (remote(local)) return fileR_feof(stream_value(stream));
    if (!stream) return 0;
    return std::feof(stream) ? 1 : 0;
}

int fread(FILE* stream, int size, int count, void* buffer, int local) {
    if (remote(local)) return fileR_fread(stream_value(stream), size, count, buffer);
    if (!stream || size < 1 || count < 1) return 0;
    return static_cast<int>(
        std::fread(buffer, static_cast<size_t>(size), static_cast<size_t>(count), stream));
}

int fwrite(FILE* stream, int size, int count, const void* data, int local) {
    if (remote(local)) return fileR_fwrite(stream_value(stream), size, count, data);
    if (!stream || size < 1 || count < 1) return 0;
    return static_cast<int>(
        std::fwrite(data, static_cast<size_t>(size), static_cast<size_t>(count), stream));
}

// The remote path also returns 0 on success and 1 on failure, as std::fseek does.
int fseek(FILE* stream, long offset, int origin, int local) {
    if (remote(local)) return fileR_fseek(stream_value(stream), offset, origin);
    if (!stream) return 0;
    return std::fseek(stream, offset, origin);
}

long ftell(FILE* stream, int local) {
    if (remote(local)) return fileR_ftell(stream_value(stream));
    if (!stream) return 0;
    return std::ftell(stream);
}

// Goes through fseek rather than std::rewind so that a failure can be reported; 1 on success.
int rewind(FILE* stream, int local) {
    if (remote(local)) return fileR_rewind(stream_value(stream));
    if (!stream) return 0;
    return std::fseek(stream, 0, SEEK_SET) == 0 ? 1 : 0;
}

int unlink(const char* path, int local) {
    if (remote(local)) return fileR_unlink(path);
    return path && zelm::platform::remove_file(path) ? 1 : 0;
}

// The same work as unlink, with 0 for success and -1 for failure.
int file_unlink(const char* path, int local) {
    if (remote(local)) return fileR_unlink(path) ? 0 : -1;
    return path && zelm::platform::remove_file(path) ? 0 : -1;
}

// Locally `kind` becomes 1 for a directory, 2 for a regular file and 0 for anything else; it is
// set to 0 first, so a failed lookup leaves 0.
int stat(const char* path, int* kind, int local) {
    if (remote(local)) return fileR_stat(path, kind);
    *kind = 0;
    zelm::platform::PathKind found;
    if (!path || !zelm::platform::path_kind(path, found)) return 0;
    *kind = found == zelm::platform::PathKind::directory ? 1
            : found == zelm::platform::PathKind::regular ? 2
                                                         : 0;
    return 1;
}

// Remote writes return the byte count or -1; empty or null text returns 0 without touching the
// stream.
int fputs(FILE* stream, const char* text, int local) {
    if (!remote(local)) return stream && text ? std::fputs(text, stream) : EOF;
    int n = text ? static_cast<int>(std::strlen(text)) : 0;
    if (n == 0) return 0;
    return fileR_fwrite(stream_value(stream), 1, n, text) == n ? n : -1;
}

// The first vsnprintf uses up `args`, so a copy is kept for a second pass. A 10000-byte result
// gives n = 10000 >= 8192, so it is formatted again into a 10001-byte buffer.
int vfprintf(FILE* stream, int local, const char* format, va_list args) {
    // Formatted once, into a buffer as large as the text needs.
    va_list again;
    va_copy(again, args);
    char small[8192];
    int n = std::vsnprintf(small, sizeof small, format ? format : "", args);
    std::vector<char> large;
    const char* text = small;
    if (n >= static_cast<int>(sizeof small)) {
        large.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        text = large.data();
    }
    va_end(again);
    // A negative n is a formatting error, and nothing is written.
    if (n < 0) return -1;
    if (remote(local)) {
        if (n == 0) return 0;
        return fileR_fwrite(stream_value(stream), 1, n, text) == n ? n : -1;
    }
    if (!stream) return -1;
    return std::fputs(text, stream) == EOF ? -1 : n;
}

// Each '%' takes the next argument as its target, and the letters after it choose the conversion.
// The first failed conversion returns -1, so a partial count is never reported.
int vfscanf(FILE* stream, int local, const char* format, va_list args) {
    int converted = 0;
    for (const char* p = format ? format : ""; *p; ++p) {
        if (*p != '%') continue; // white space and literal text are not matched
        void* target = va_arg(args, void*);
        if (fileR_fscanf(stream, local, p + 1, target) != 1) return -1;
        ++converted;
    }
    return converted;
}

// Remote bytes come one at a time through the stream's buffer. CRs are dropped and do not count
// toward `size`, and a kept LF ends the line.
char* fgets(FILE* stream, char* buffer, int size, int local) {
    if (!remote(local)) return stream && buffer ? std::fgets(buffer, size, stream) : nullptr;
    if (!buffer || size < 1) return nullptr;
    int n = 0;
    while (n < size - 1) {
        char c;
        if (fileR_fread(stream_value(stream), 1, 1, &c) != 1) return nullptr;
        if (c == '\r') continue;
        buffer[n++] = c;
        if (c == '\n') break;
    }
    buffer[n] = '\0';
    return buffer;
}

// For a 2500-byte line, the pieces are 1024 and 2048 bytes without LF, so the loop goes on; the
// third read ends at the LF. The caller's buffer must hold the whole line and its NUL.
int readline(FILE* stream, char* buffer, int local) {
    if (remote(local)) return fileR_readline(stream_value(stream), buffer);
    if (!stream || !buffer) return 0;
    char piece[kLocalPiece];
    if (!std::fgets(piece, sizeof piece, stream)) return 0;
    std::string line = piece;
    while (line.size() % (kLocalPiece - 1) == 0 && !line.empty() && line.back() != '\n' &&
           std::fgets(piece, sizeof piece, stream))
        line += piece;
    std::memcpy(buffer, line.c_str(), line.size() + 1);
    return cut_line(buffer) ? 1 : 0;
}

// The line lives in the library's shared buffer: the next call overwrites it, and growing the
// buffer can move it. The local path needs that buffer to be allocated already.
int readlineP(FILE* stream, char** line, int local) {
    zelm::state::LineBuffer& buf = lib().line;
    if (remote(local)) {
        if (fileR_readlineP(stream_value(stream)) != 1) return 0;
        *line = buf.data;
        return 1;
    }
    if (!stream || !buf.data) return 0;
    buf.length = 0;
    if (!std::fgets(buf.data, static_cast<int>(buf.capacity), stream)) return 0;
    buf.length = std::strlen(buf.data);
    // A buffer filled to capacity - 1 without a LF means the line goes on; it grows by
    // kLineBufferGrowth and reads the rest into the new room.
    while (buf.length + 1 == buf.capacity && buf.data[buf.length - 1] != '\n') {
        size_t grown = buf.capacity + zelm::state::kLineBufferGrowth;
        char* p = static_cast<char*>(kbl_realloc(buf.data, grown));
        if (!p) return 0;
        buf.data = p;
        buf.capacity = grown;
        if (!std::fgets(buf.data + buf.length, static_cast<int>(grown - buf.length), stream))
            break; // the file ends inside the line: the line is what was read
        buf.length += std::strlen(buf.data + buf.length);
    }
    *line = buf.data;
    return cut_line(buf.data) ? 1 : 0;
}

int writeline(FILE* stream, int newline, const char* text, int local) {
    if (remote(local)) return fileR_writeline(stream_value(stream), newline, text);
    if (!stream || !text) return 0;
    if (std::fputs(text, stream) == EOF) return 0;
    if (newline && std::fputs("\n", stream) == EOF) return 0;
    return 1;
}

// Returns 0 with no change on a socket channel; otherwise the result is gui_chdir's.
int chdir(const char* path) {
    // A socket channel's files are the daemon's: its directory does not move.
    if (ZelmChanType == CHAN_SOCKET) return 0;
    return gui_chdir(path);
}

} // namespace zelm::files
