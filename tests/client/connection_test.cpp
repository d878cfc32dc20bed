// The connection step, given host entries the lookups could return.
#include "session/connection.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <unistd.h>

TEST(ConnectionTest, LongAddressEntryUsesItsFirstFourBytes) {
    ScriptedServer server;
    // A 16-byte address whose first 4 bytes are 127.0.0.1: only those may reach the socket.
    unsigned char address[16];
    // The 12 bytes behind the address are 0xEE. Copying all 16 would run past the 4-byte sin_addr,
    // so h_length must be cut and not used as it stands.
    memset(address, 0xEE, sizeof address);
    in_addr_t loopback = htonl(INADDR_LOOPBACK);
    memcpy(address, &loopback, 4);
    // An address list ends with a null pointer.
    char* list[] = {reinterpret_cast<char*>(address), nullptr};
    char name[] = "long";
    struct hostent entry {};
    entry.h_name = name;
    entry.h_addrtype = AF_INET;
    entry.h_length = sizeof address;
    entry.h_addr_list = list;

    int connection = connect_to_server(server.port(), &entry);
    ASSERT_GE(connection, 0);
    // Shows that the connection came to this server and not merely that some connect succeeded.
    EXPECT_TRUE(server.accept());
    close(connection);
}

TEST(ConnectionTest, PortAboveSixteenBitsUsesItsLowBits) {
    ScriptedServer server;
    in_addr_t loopback = htonl(INADDR_LOOPBACK);
    char* list[] = {reinterpret_cast<char*>(&loopback), nullptr};
    struct hostent entry {};
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = list;
    // Adding 196608 leaves the low 16 bits alone: port 40001 becomes 236609 and must still reach
    // the server.
    int connection = connect_to_server(server.port() + 3 * 65536, &entry);
    ASSERT_GE(connection, 0);
    EXPECT_TRUE(server.accept());
    close(connection);
}
