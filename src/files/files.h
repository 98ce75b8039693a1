// Files: the daemon's file service as seen from the process (remote.cpp),
// the buffered remote streams over it (streams.cpp), and the file calls
// that choose between a local stream and a remote one (unified.cpp).
// Internal; the C interface is in zelm.h, whose names these mirror.
//
// Everything here runs on the application's thread under the library lock
// and may wait for the daemon; the wait reads and dispatches on that thread
// like every other wait (messaging/outband_wait.h).
#pragma once

#include <cstdarg>
#include <cstdio>

namespace zelm::files {

// Requests to the daemon (remote.cpp): handles are slots 0..29 of the
// daemon request table.
int dro_fopen(int* handle, const char* path, int mode, int type);
int dro_fclose(int handle);
int dro_fread(void* buffer, int size, int count, int handle);
// Reads `total` bytes of a file opened READ into `buffer`, with several
// FREADs in flight (each reads on where the one before stopped, and the
// daemon answers them in order), and leaves FREADs in flight for the next
// read (read_ahead.h): the handle's reads, tell, seek and end-of-file flag
// then take account of them. The bytes read: fewer at the end of the file
// (0 with ZELM_E_EOF), -1 on failure.
long dro_read_ahead(char* buffer, long total, int handle);
int dro_fwrite(const void* data, int size, int count, int handle);
int dro_feof(int handle);
int dro_fseek(int handle, long offset, int origin, int* position);
int dro_ftell(int handle);
int dro_frewind(int handle);
int dro_funlink(const char* path);
int dro_fstat(const char* path, int* value);

// Buffered remote streams (streams.cpp): a stream is the value 1..30.
int fileR_fopen(long* stream, const char* path, int mode, int text);
int fileR_fclose(long stream);
int fileR_fread(long stream, int size, int count, void* buffer);
int fileR_fwrite(long stream, int size, int count, const void* data);
int fileR_feof(long stream);
int fileR_fseek(long stream, long offset, int origin);
long fileR_ftell(long stream);
int fileR_rewind(long stream);
int fileR_readline(long stream, char* buffer);
int fileR_readlineP(long stream);
int fileR_writeline(long stream, int newline, const char* text);
// One conversion ("d", "s", "le"...) into `target`, remote or local.
int fileR_fscanf(FILE* stream, int local, const char* conversion, void* target);
int fileR_unlink(const char* path);
int fileR_stat(const char* path, int* kind);
int fileR_find_by_fp(long stream, int* index);
int fileR_find_by_handle(int handle, int* index);

// The unified interface (unified.cpp).
int fopen(FILE** stream, const char* path, int mode, int type, int local);
FILE* file_fopen(const char* path, const char* mode, int local);
int fclose(FILE* stream, int local);
int file_fclose(FILE* stream, int local);
int feof(FILE* stream, int local);
int fread(FILE* stream, int size, int count, void* buffer, int local);
int fwrite(FILE* stream, int size, int count, const void* data, int local);
int fseek(FILE* stream, long offset, int origin, int local);
long ftell(FILE* stream, int local);
int rewind(FILE* stream, int local);
int unlink(const char* path, int local);
int file_unlink(const char* path, int local);
int stat(const char* path, int* kind, int local);
int fputs(FILE* stream, const char* text, int local);
int vfprintf(FILE* stream, int local, const char* format, va_list args);
int vfscanf(FILE* stream, int local, const char* format, va_list args);
char* fgets(FILE* stream, char* buffer, int size, int local);
int readline(FILE* stream, char* buffer, int local);
int readlineP(FILE* stream, char** line, int local);
int writeline(FILE* stream, int newline, const char* text, int local);
int chdir(const char* path);

} // namespace zelm::files
