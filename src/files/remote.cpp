// Requests to the daemon's file service: one request, one answer, waited
// for in the daemon request table on the calling thread.
//
// Where an answer is needed to know that the daemon did the work, no
// answer is a failure: FWRITE, FCLOSE, FREWIND and FUNLINK without a FACK
// fail with the reader's reason (ZELM_E_DAEMON_GONE when the daemon ended),
// so written data is never lost without a word. A read copies at most the
// bytes it asked for, whatever the answer carries.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "files/files.h"
#include "files/read_ahead.h"
#include "messaging/daemon_requests.h"
#include "messaging/outband_wait.h"
#include "messaging/sender.h"
#include "state/state.h"
#include "state/util.h"

using zelm::state::fail;
using zelm::state::lib;
namespace requests = zelm::messaging::requests;

namespace {

constexpr int kWriteLimit = 30201; // FWRITE body room after "id count "

enum class Answer { fack, fnak, send_failed, none };

bool daemon_gone() {
    return ZelmErrorNo == ZELM_E_DAEMON_GONE;
}

// Sends one request from slot `index` and waits for FACK or FNAK. The slot
// is left waiting; the caller sets its state after.
Answer exchange(int index, int category, const char* body, int length) {
    ZelmErrorNo = 0;
    requests::begin_wait(index, requests::SlotAnswer::file);
    requests::RequestSlot& s = requests::slot(index);
    if (!zelm::messaging::send_packet("dro", lib().own_address, category, body, length))
        return Answer::send_failed;
    zelm::messaging::read_until([&s] {
        return s.reply_category == ZELM_FACK || s.reply_category == ZELM_FNAK ||
               s.reply_category == ZELM_SRVR_ERR;
    });
    if (s.reply_category == ZELM_FACK) return Answer::fack;
    if (s.reply_category == ZELM_FNAK || s.reply_category == ZELM_SRVR_ERR) return Answer::fnak;
    return Answer::none;
}

Answer exchange(int index, int category, const std::string& text) {
    return exchange(index, category, text.c_str(), static_cast<int>(text.size()));
}

// A handle of an open remote file, not busy with a request of its own.
bool open_handle(int handle) {
    if (handle < 0 || handle >= requests::kFileSlots ||
        requests::slot(handle).state != requests::kSlotOpen)
        return fail(ZELM_E_FILE_HANDLE);
    return true;
}

// Failure after the exchange: no answer keeps the reader's reason.
int failed(Answer a, int code) {
    return a == Answer::none && ZelmErrorNo != 0 ? 0 : fail(code);
}

std::string id_text(int handle) {
    return std::to_string(requests::slot(handle).file_id);
}

const char* reply_text(int handle) {
    const char* body = requests::slot(handle).reply_body;
    return body ? body : "";
}

} // namespace

namespace zelm::files {

int dro_fopen(int* handle, const char* path, int mode, int type) {
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    const char* type_word = type == 1 ? "TEXT" : type == 2 ? "BINARY" : nullptr;
    if (!type_word) return fail(ZELM_E_FILE_TYPE);
    const char* mode_word = mode == 1   ? "READ"
                            : mode == 2 ? "WRITE"
                            : mode == 3 ? "APPEND"
                                        : nullptr;
    if (!mode_word) return fail(ZELM_E_FILE_MODE);
    int index = requests::free_file_slot();
    if (index < 0) {
        // Slots lent to reads ahead come back once their answers are in.
        read_ahead::settle_all();
        index = requests::free_file_slot();
    }
    if (index < 0) return fail(ZELM_E_FILE_TABLE_FULL);
    requests::RequestSlot& s = requests::slot(index);
    std::free(s.path);
    std::free(s.reply_body);
    s = requests::RequestSlot{};
    Answer a = exchange(index, ZELM_FOPEN,
                        std::string(path ? path : "") + " " + mode_word + " " + type_word);
    if (a != Answer::fack) {
        s.state = requests::kSlotFree;
        return failed(a, ZELM_E_FOPEN);
    }
    s.state = requests::kSlotOpen;
    if (!zelm::state::assign_string(&s.path, path)) {
        // The daemon holds the file open: give it back.
        s.state = requests::kSlotFree;
        return fail(ZELM_E_MALLOC);
    }
    s.file_id = std::atoi(reply_text(index));
    s.mode = mode;
    s.type = type;
    s.recv_state = mode == 1 ? STREAM_IDLE : STREAM_CLOSED;
    s.send_state = mode == 1 ? STREAM_CLOSED : STREAM_IDLE;
    *handle = index;
    return 1;
}

int dro_fclose(int handle) {
    if (daemon_gone() || !open_handle(handle)) return 0;
    if (read_ahead::engaged(handle)) read_ahead::forget(handle);
    Answer a = exchange(handle, ZELM_FCLOSE, id_text(handle));
    requests::RequestSlot& s = requests::slot(handle);
    s.state = requests::kSlotOpen;
    if (a != Answer::fack) return failed(a, ZELM_E_FCLOSE);
    std::free(s.path);
    std::free(s.reply_body);
    s = requests::RequestSlot{};
    return 1;
}

int dro_fread(void* buffer, int size, int count, int handle) {
    if (daemon_gone() || !open_handle(handle)) return 0;
    requests::RequestSlot& s = requests::slot(handle);
    // An item size below 1 has no meaning for either type.
    if (size < 1 || count < 1) return fail(ZELM_E_BUFFER_SIZE);
    if (s.mode != 1) return fail(ZELM_E_FILE_CONFLICT);
    long long total = static_cast<long long>(size) * count;
    int wanted = static_cast<int>(std::min<long long>(total, kReadLimit));
    if (read_ahead::engaged(handle)) {
        long got = read_ahead::read(handle, static_cast<char*>(buffer), wanted, false);
        return got > 0 ? static_cast<int>(got / size) : 0;
    }
    Answer a = exchange(handle, ZELM_FREAD, id_text(handle) + " " + std::to_string(wanted));
    s.state = requests::kSlotOpen;
    if (a == Answer::fnak && s.reply_category == ZELM_FNAK && s.reply_length >= 1 &&
        std::strcmp(reply_text(handle), "0") == 0)
        return fail(ZELM_E_EOF);
    if (a != Answer::fack) return failed(a, ZELM_E_FREAD);
    int got = s.reply_length < wanted ? s.reply_length : wanted;
    if (got > 0) std::memcpy(buffer, s.reply_body, static_cast<size_t>(got));
    return got / size;
}

long dro_read_ahead(char* buffer, long total, int handle) {
    if (daemon_gone() || !open_handle(handle)) return -1;
    if (requests::slot(handle).mode != 1) return fail(ZELM_E_FILE_CONFLICT) - 1;
    return read_ahead::read(handle, buffer, total, true);
}

int dro_fwrite(const void* data, int size, int count, int handle) {
    if (daemon_gone() || !open_handle(handle)) return 0;
    requests::RequestSlot& s = requests::slot(handle);
    if (s.mode == 1) return fail(ZELM_E_FILE_CONFLICT);
    if (size < 1) return fail(ZELM_E_BUFFER_SIZE);
    std::string id = id_text(handle);
    int per_chunk = (kWriteLimit - static_cast<int>(id.size() + 1)) / size;
    if (per_chunk < 1) return fail(ZELM_E_FWRITE);
    const char* bytes = static_cast<const char*>(data);
    int written = 0;
    std::string body;
    while (written < count) {
        int items = count - written < per_chunk ? count - written : per_chunk;
        int n = items * size;
        body = id + " " + std::to_string(n) + " ";
        body.append(bytes + static_cast<size_t>(written) * size, static_cast<size_t>(n));
        Answer a = exchange(handle, ZELM_FWRITE, body);
        s.state = requests::kSlotOpen;
        if (a == Answer::send_failed) return fail(ZELM_E_FWRITE), 0;
        if (a != Answer::fack) {
            failed(a, ZELM_E_FWRITE);
            return written;
        }
        written += items;
    }
    return written;
}

int dro_feof(int handle) {
    if (daemon_gone() || !open_handle(handle)) return 0;
    if (read_ahead::engaged(handle)) return read_ahead::at_end(handle) ? 1 : 0;
    Answer a = exchange(handle, ZELM_FEOF, id_text(handle));
    requests::slot(handle).state = requests::kSlotOpen;
    if (a != Answer::fack) return failed(a, ZELM_E_FEOF);
    return std::strcmp(reply_text(handle), "1") == 0 ? 1 : 0;
}

int dro_fseek(int handle, long offset, int origin, int* position) {
    if (daemon_gone() || !open_handle(handle)) return 1;
    if (origin < 0 || origin > 2) origin = 0;
    if (read_ahead::engaged(handle)) {
        // The daemon's position is past the caller's by what was read ahead.
        long ahead = read_ahead::forget(handle);
        if (ahead > 0 && origin == 1) offset -= ahead;
    }
    Answer a =
        exchange(handle, ZELM_FSEEK,
                 id_text(handle) + " " + std::to_string(offset) + " " + std::to_string(origin));
    requests::slot(handle).state = requests::kSlotOpen;
    if (a != Answer::fack) return failed(a, ZELM_E_FSEEK), 1;
    if (position) *position = static_cast<int>(std::atol(reply_text(handle)));
    return 0;
}

int dro_ftell(int handle) {
    if (daemon_gone() || !open_handle(handle)) return -1;
    long ahead = read_ahead::engaged(handle) ? read_ahead::held(handle) : 0;
    if (ahead < 0) return failed(Answer::none, ZELM_E_FTELL), -1;
    Answer a = exchange(handle, ZELM_FTELL, id_text(handle));
    requests::slot(handle).state = requests::kSlotOpen;
    if (a != Answer::fack) return failed(a, ZELM_E_FTELL), -1;
    return static_cast<int>(std::atol(reply_text(handle)) - ahead);
}

int dro_frewind(int handle) {
    if (daemon_gone() || !open_handle(handle)) return 0;
    if (read_ahead::engaged(handle)) read_ahead::forget(handle);
    Answer a = exchange(handle, ZELM_FREWIND, id_text(handle));
    requests::slot(handle).state = requests::kSlotOpen;
    if (a != Answer::fack) return failed(a, ZELM_E_FREWIND);
    return 1;
}

namespace {

// FUNLINK and FSTAT wait in the reply slot (or a lent one).
Answer path_request(int category, const char* path, int code, int& index) {
    index = requests::reply_slot();
    if (index < 0) {
        fail(code);
        return Answer::send_failed;
    }
    Answer a = exchange(index, category, std::string(path ? path : ""));
    requests::slot(index).state = requests::kSlotFree;
    return a;
}

} // namespace

int dro_funlink(const char* path) {
    if (daemon_gone()) return 0;
    int index;
    Answer a = path_request(ZELM_FUNLINK, path, ZELM_E_FUNLINK, index);
    if (a != Answer::fack) return failed(a, ZELM_E_FUNLINK);
    return 1;
}

int dro_fstat(const char* path, int* value) {
    if (daemon_gone()) return 0;
    int index;
    Answer a = path_request(ZELM_FSTAT, path, ZELM_E_FSTAT, index);
    if (a != Answer::fack) return failed(a, ZELM_E_FSTAT);
    if (value)
        *value =
            std::atoi(requests::slot(index).reply_body ? requests::slot(index).reply_body : "0");
    return 1;
}

} // namespace zelm::files
