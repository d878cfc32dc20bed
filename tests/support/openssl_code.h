// How a test tells that a program links OpenSSL's code in.
#pragma once

#include <string>

// A text that only OpenSSL's code, linked in, brings: the name of its default provider.
inline const std::string OPENSSL_CODE_MARK = "OpenSSL Default Provider";
