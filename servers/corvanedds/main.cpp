// corvanedds, the family's display server, and corvanedss, its dataset
// server: one source, two programs (SERVER_NAME). The display server keeps
// windows and the files shown in them:
//
//   CMD "new_win"           opens a window (answer: its name, "winN")
//   CMD "close_win"         closes the current window
//   CMD "open_file name"    shows a file of its directory in the current one
//   CMD "list"              the windows with their files, and the datasets
//
// Datasets ("dataset_open name", "dataset_close name") are served by the
// display server unless USE_DATASET_SERVER begins with y, Y or 1-9; then
// only by corvanedss, as the library's clients expect.
#include <cstdlib>
#include <string>

#include "display.h"
#include "server_kit.h"

namespace {

bool separate_datasets() {
    const char* v = std::getenv("USE_DATASET_SERVER");
    return v && (v[0] == 'y' || v[0] == 'Y' || (v[0] >= '1' && v[0] <= '9'));
}

} // namespace

int main(int argc, char** argv) {
    int parent = -1;
    bool dataset_server = std::string(SERVER_NAME) == "corvanedss";
    corvanedds::Display display(!dataset_server, dataset_server || !separate_datasets());
    return kit::serve(SERVER_NAME, &argc, argv, &parent,
                      [&](int, int, std::string_view text) { return display.command(text); });
}
