#include "protocol/framing.h"

#include "protocol/io.h"

#include <unistd.h>

int receive_header(int connection, MessageHeader* header) {
    if (read_full(connection, header->image, HEADER_SIZE) < 0)
        return -1;
    return HEADER_SIZE;
}

int send_header(int connection, const MessageHeader& header) {
    if (send_full(connection, header.image, HEADER_SIZE) < 0)
        return -1;
    return HEADER_SIZE;
}

int send_message(int connection, const MessageHeader& header, const void* payload, size_t size) {
    struct iovec parts[2] = {
        {const_cast<unsigned char*>(header.image), HEADER_SIZE},
        {const_cast<void*>(payload), size},
    };
    if (send_vector(connection, parts, 2) < 0)
        return -1;
    return static_cast<int>(size);
}

int send_data_block(int connection, const void* payload, int32_t size) {
    if (size < 0)
        return -1;
    MessageHeader header = make_header(OP_DATA, size);
    if (send_message(connection, header, payload, static_cast<size_t>(size)) < 0)
        return -1;
    return 0;
}

int receive_payload(int connection, const MessageHeader& header, char* buffer, size_t capacity) {
    int32_t length = header_length(header);
    if (length < 0 || static_cast<size_t>(length) > capacity)
        return -1;
    if (read_full(connection, buffer, static_cast<size_t>(length)) < 0)
        return -1;
    return length;
}

int request_line(int connection, char* buffer, size_t capacity) {
    MessageHeader header = make_header(OP_READ_LINE, 0);
    if (send_header(connection, header) < 0)
        return -1;
    if (capacity > 0)
        buffer[0] = '\0';
    if (receive_header(connection, &header) < 0)
        return -1;
    return receive_payload(connection, header, buffer, capacity);
}

int receive_data_block(int connection, char* buffer, size_t capacity) {
    MessageHeader header{};
    if (receive_header(connection, &header) < 0)
        return -1;
    if (header_opcode(header) != OP_DATA)
        return -1;
    return receive_payload(connection, header, buffer, capacity);
}

void send_close(int connection) {
    send_header(connection, make_header(OP_CLOSE, 0));
    close(connection);
}
