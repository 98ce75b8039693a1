// Reading the records of the stream being received (ZelmInStreamData).
// Internal; the C interface is in zelm.h (zelm_recv_*).
#pragma once

namespace zelm::messaging {

int recv_init();
// The next record, reading on while none is buffered; END with its text.
int recv_read_data(int handle, int* category, char* buffer, int size, int* length);
// The next record of what is buffered only.
int recv_read_buffered(int handle, int* category, char* buffer, int size, int* length);

} // namespace zelm::messaging
