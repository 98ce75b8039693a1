// The display server's windows and the dataset server's open datasets.
// Windows are numbered from 1; new_win opens one and makes it current,
// close_win closes the current one, open_file shows a file of the
// server's directory in the current window (opening one when there is
// none). Datasets are files of the directory held open by name.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server_kit.h"

namespace corvanedds {

class Display {
  public:
    // `windows`: the display commands are served; `datasets`: the dataset
    // commands are.
    Display(bool windows, bool datasets) : windows_(windows), datasets_(datasets) {}

    kit::Reply command(std::string_view text);

  private:
    kit::Reply window_command(std::string_view word, std::string_view rest);
    kit::Reply dataset_command(std::string_view word, std::string_view rest);
    std::string list() const;

    bool windows_, datasets_;
    std::map<int, std::vector<std::string>> windows_open_; // window -> its files
    int current_ = 0;
    int next_window_ = 1;
    std::set<std::string> datasets_open_;
};

} // namespace corvanedds
