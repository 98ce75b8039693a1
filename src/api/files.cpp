// The C interface: remote files through the daemon, the buffered remote
// streams and the file calls that choose between local and remote.
//
// Thin wrappers: each takes the library lock and hands on to the layer
// that does the work.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "files/files.h"
#include "state/library_lock.h"
#include "zelm.h"

namespace {

// A remote stream travels in a FILE pointer as its value 1..30.
long value_of(FILE* stream) {
    // Recovers the stream's number from the pointer that as_stream made: a stream built from 7
    // gives back 7. The pointer is only a carrier and does not address a real FILE.
    return static_cast<long>(reinterpret_cast<intptr_t>(stream));
}

// Converts through intptr_t so the number fits a pointer of any width; the value 3 becomes the
// pointer whose address is 3.
FILE* as_stream(long value) {
    return reinterpret_cast<FILE*>(static_cast<intptr_t>(value));
}

} // namespace

extern "C" {

// The dro_ calls name an open remote file by an int handle. This call writes that handle, and the
// calls below take it back by value.
ZELM_API int zelm_dro_fopen(int* handle, const char* path, int mode, int type) {
    zelm::state::LibraryScope library;
    return zelm::files::dro_fopen(handle, path, mode, type);
}

ZELM_API int zelm_dro_fclose(int handle) {
    zelm::state::LibraryScope library;
    return zelm::files::dro_fclose(handle);
}

// size and count are passed unchanged with the handle last, whereas the fileR_ form puts the
// stream first.
ZELM_API int zelm_dro_fread(void* buffer, int size, int count, int handle) {
    zelm::state::LibraryScope library;
    return zelm::files::dro_fread(buffer, size, count, handle);
}

ZELM_API int zelm_dro_fwrite(const void* data, int size, int count, int handle) {
    zelm::state::LibraryScope library;
    return zelm::files::dro_fwrite(data, size, count, handle);
}

ZELM_API int zelm_dro_feof(int handle) {
    zelm::state::LibraryScope library;
    return zelm::files::dro_feof(handle);
}

// The new position comes back through position, while zelm_dro_ftell returns it as the result.
ZELM_API int zelm_dro_fseek(int handle, int offset, int origin, int* position) {
    zelm::state::LibraryScope library;
    return zelm::files::dro_fseek(handle, offset, origin, position);
}

ZELM_API int zelm_dro_ftell(int handle) {
    zelm::state::LibraryScope library;
    return zelm::files::dro_ftell(handle);
}

ZELM_API int zelm_dro_frewind(int handle) {
    zelm::state::LibraryScope library;
    return zelm::files::dro_frewind(handle);
}

ZELM_API int zelm_dro_funlink(const char* path) {
    zelm::state::LibraryScope library;
    return zelm::files::dro_funlink(path);
}

// value receives what dro_fstat reports for path, and no handle is needed.
ZELM_API int zelm_dro_fstat(const char* path, int* value) {
    zelm::state::LibraryScope library;
    return zelm::files::dro_fstat(path, value);
}

// The stream is set only when fileR_fopen succeeds, so a failed open leaves the caller with a null
// FILE pointer. A null stream argument still lets the open run, and its result is returned.
ZELM_API int zelm_fileR_fopen(FILE** stream, const char* path, int mode, int text) {
    zelm::state::LibraryScope library;
    long value = 0;
    int ok = zelm::files::fileR_fopen(&value, path, mode, text);
    if (stream) *stream = ok ? as_stream(value) : nullptr;
    return ok;
}

// Each fileR_ wrapper from here turns the FILE pointer back into its number before handing on.
ZELM_API int zelm_fileR_fclose(FILE* stream) {
    zelm::state::LibraryScope library;
    return zelm::files::fileR_fclose(value_of(stream));
}

ZELM_API int zelm_fileR_fread(FILE* stream, int size, int count, void* buffer) {
    zelm::state::LibraryScope library;
    return zelm::files::fileR_fread(value_of(stream), size, count, buffer);
}

ZELM_API int zelm_fileR_fwrite(FILE* stream, int size, int count, const void* data) {
    zelm::state::LibraryScope library;
    return zelm::files::fileR_fwrite(value_of(stream), size, count, data);
}

ZELM_API int zelm_fileR_feof(FILE* stream) {
    zelm::state::LibraryScope library;
    return zelm::files::fileR_feof(value_of(stream));
}

ZELM_API int zelm_fileR_fseek(FILE* stream, long offset, int origin) {
    zelm::state::LibraryScope library;
    return zelm::files::fileR_fseek(value_of(stream), offset, origin);
}

// Returns long, so the position is not narrowed to int as it is in zelm_dro_ftell.
ZELM_API long zelm_fileR_ftell(FILE* stream) {
    zelm::state::LibraryScope library;
    return zelm::files::fileR_ftell(value_of(stream));
}

ZELM_API int zelm_fileR_rewind(FILE* stream) {
    zelm::state::LibraryScope library;
    return zelm::files::fileR_rewind(value_of(stream));
}

ZELM_API int zelm_fileR_readline(FILE* stream, char* buffer) {
    zelm::state::LibraryScope library;
    return zelm::files::fileR_readline(value_of(stream), buffer);
}

// Takes no buffer, unlike zelm_fileR_readline; only the stream's number is passed.
ZELM_API int zelm_fileR_readlineP(FILE* stream) {
    zelm::state::LibraryScope library;
    return zelm::files::fileR_readlineP(value_of(stream));
}

ZELM_API int zelm_fileR_writeline(FILE* stream, int newline, const char* text) {
    zelm::state::LibraryScope library;
    return zelm::files::fileR_writeline(value_of(stream), newline, text);
}

// Unlike its neighbours, this hands the FILE pointer on unconverted, together with the local flag,
// so fileR_fscanf itself decides how to read it.
ZELM_API int zelm_fileR_fscanf(FILE* stream, int local, const char* conversion, void* target) {
    zelm::state::LibraryScope library;
    return zelm::files::fileR_fscanf(stream, local, conversion, target);
}

ZELM_API int zelm_fileR_unlink(const char* path) {
    zelm::state::LibraryScope library;
    return zelm::files::fileR_unlink(path);
}

ZELM_API int zelm_fileR_stat(const char* path, int* kind) {
    zelm::state::LibraryScope library;
    return zelm::files::fileR_stat(path, kind);
}

// Finds the entry index from a stream's number, whereas the next call finds it from a dro_ handle.
ZELM_API int zelm_fileR_find_remote_file_entry_by_fp(FILE* stream, int* index) {
    zelm::state::LibraryScope library;
    return zelm::files::fileR_find_by_fp(value_of(stream), index);
}

ZELM_API int zelm_fileR_find_remote_file_entry_by_handle(int handle, int* index) {
    zelm::state::LibraryScope library;
    return zelm::files::fileR_find_by_handle(handle, index);
}

// From here each call takes local, which the files layer uses to choose between a local and a
// remote file; the FILE pointer is passed unconverted.
ZELM_API int zelm_fopen(FILE** stream, const char* path, int mode, int type, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::fopen(stream, path, mode, type, local);
}

// Takes a mode string and returns the stream itself, whereas zelm_fopen takes an int mode and type
// and reports the stream through its pointer.
ZELM_API FILE* zelm_file_fopen(const char* path, const char* mode, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::file_fopen(path, mode, local);
}

ZELM_API int zelm_fclose(FILE* stream, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::fclose(stream, local);
}

ZELM_API int zelm_file_fclose(FILE* stream, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::file_fclose(stream, local);
}

ZELM_API int zelm_feof(FILE* stream, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::feof(stream, local);
}

ZELM_API int zelm_fread(FILE* stream, int size, int count, void* buffer, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::fread(stream, size, count, buffer, local);
}

ZELM_API int zelm_fwrite(FILE* stream, int size, int count, const void* data, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::fwrite(stream, size, count, data, local);
}

ZELM_API int zelm_fseek(FILE* stream, long offset, int origin, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::fseek(stream, offset, origin, local);
}

ZELM_API long zelm_ftell(FILE* stream, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::ftell(stream, local);
}

ZELM_API int zelm_rewind(FILE* stream, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::rewind(stream, local);
}

ZELM_API int zelm_unlink(const char* path, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::unlink(path, local);
}

ZELM_API int zelm_file_unlink(const char* path, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::file_unlink(path, local);
}

ZELM_API int zelm_stat(const char* path, int* kind, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::stat(path, kind, local);
}

ZELM_API int zelm_fputs(FILE* stream, const char* text, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::fputs(stream, text, local);
}

// The variable arguments are gathered into a va_list that vfprintf consumes. va_end runs before
// the count is returned, and the lock is held throughout.
ZELM_API int zelm_fprintf(FILE* stream, int local, const char* format, ...) {
    zelm::state::LibraryScope library;
    va_list args;
    va_start(args, format);
    int n = zelm::files::vfprintf(stream, local, format, args);
    va_end(args);
    return n;
}

// Same shape as zelm_fprintf, with the targets for the scanned values carried in args.
ZELM_API int zelm_fscanf(FILE* stream, int local, const char* format, ...) {
    zelm::state::LibraryScope library;
    va_list args;
    va_start(args, format);
    int n = zelm::files::vfscanf(stream, local, format, args);
    va_end(args);
    return n;
}

// Returns the pointer from the files layer's fgets rather than a status.
ZELM_API char* zelm_fgets(FILE* stream, char* buffer, int size, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::fgets(stream, buffer, size, local);
}

ZELM_API int zelm_readline(FILE* stream, char* buffer, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::readline(stream, buffer, local);
}

// The line comes back as a pointer through line, instead of into a caller's buffer as in
// zelm_readline.
ZELM_API int zelm_readlineP(FILE* stream, char** line, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::readlineP(stream, line, local);
}

// newline is handed on as given and sits before the text, matching zelm_fileR_writeline.
ZELM_API int zelm_writeline(FILE* stream, int newline, const char* text, int local) {
    zelm::state::LibraryScope library;
    return zelm::files::writeline(stream, newline, text, local);
}

// Changes the directory through the files layer and takes no local flag.
ZELM_API int zelm_chdir(const char* path) {
    zelm::state::LibraryScope library;
    return zelm::files::chdir(path);
}

} // extern "C"
