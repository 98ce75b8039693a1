// The message queue and its out-of-band channel. Internal; the C interface
// is in zelm.h (zelm_queue_*).
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace zelm::messaging {

int queue_init();
int queue_put_msg(const char* source, const char* destination, const char* body, int category,
                  int length);
// Queues what the peer of `handle` would have sent.
int queue_entry_message(int handle, int category, const char* text, int length);
int queue_get_msg(char** source, char** destination, char** body, int* category, int* length);
int queue_get_outband_msg(char** source, char** destination, char** body, int* category,
                          int* length);
int queue_has_msg();
// Takes the oldest queued DATA from the peer of `handle` whose text begins
// with `prefix` out of turn, giving its text behind the prefix in `rest`;
// false when none waits. For a client whose server reports to the client
// itself: the report is the client's to consume, not the application's.
bool queue_take_data(int handle, std::string_view prefix, std::string& rest);
int queue_get_signal_msg(char** source, char** destination, char** body, int* category,
                         int* length);
// A new, empty set of wait categories in *set (the old one freed).
int queue_new_waitcat(int** set);
// A set of the categories in `categories`, a list ended by 0.
int queue_set_waitcat(int** set, va_list categories);
int queue_free_waitcat(int** set);
int queue_set_outband(int handle, int* set);
int queue_get_outband(int** copy);
int queue_reset_outband();
int queue_outband_on();
int queue_is_outband_chan(const char* source, int category);
int queue_is_signal_msg(const char* source, int category, const char* body, int length);
int queue_free_processed_msg();
int queue_flush_queue();
int queue_deinit();

} // namespace zelm::messaging
