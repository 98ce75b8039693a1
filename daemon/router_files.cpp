// The router's side of the file service (file_service.h): requests go to
// the service, which is started on the first one; answers come back on the
// loop thread and go to the process that asked, unless it has ended.
#include "log.h"
#include "peer_text.h"
#include "router.h"
#include "wire/category.h"

namespace zelm::daemon {

void Router::file_request(Process& sender, int category, const wire::PacketView& pkt) {
    if (!files_) {
        files_ = std::make_unique<FileService>(loop_, options_.files,
                                               [this](FileService::Answer& a) { file_answer(a); });
        if (files_->ok())
            Log::event("file service: root %s, %s", files_->root().path().c_str(),
                       files_->root().method() == FileRoot::Method::openat2
                           ? "openat2"
                           : "component walk (no openat2)");
        else
            Log::event("file service: cannot open the file root %s", options_.files.root.c_str());
    }
    if (!files_->ok()) {
        send_from_daemon(sender, "dro", "FNAK", "file root not available");
        return;
    }
    std::string_view body;
    if (pkt.body && pkt.body_len > 0)
        body = std::string_view(pkt.body, static_cast<size_t>(pkt.body_len));
    size_t offset =
        wire::kLengthDigits + pkt.dest.size() + pkt.src.size() + pkt.category.size() + 3;
    files_->request(sender.address, sender.seq, sender.work_dir, category, body, offset);
}

void Router::file_answer(FileService::Answer& a) {
    Process* p = find(a.address);
    if (p && p->seq != a.seq) p = nullptr;
    // The line holds the path as the process gave it. One for a process
    // that has ended is its last (its waiting requests went with it).
    if (!a.log.empty() && (!p || may_log(*p, "file refusal")))
        Log::event("%s: %s", a.address.c_str(), loggable(a.log).c_str());
    if (!p || p->ending || !p->channel) return;
    if (!a.framed) {
        send_from_daemon(*p, "dro", a.category, a.body);
        return;
    }
    // Framed by the worker for this address, without padding: the reader
    // takes the exact length, so file bytes keep theirs and gain no NULs.
    Log::packet("send dro -> %s %s (%zu bytes of file data)", p->address.c_str(),
                a.category.c_str(), a.file_bytes);
    forward(nullptr, *p, std::move(a.body));
}

} // namespace zelm::daemon
