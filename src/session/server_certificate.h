// The course's certificate that a client is built with, in PEM (generated at build time).
#pragma once

extern const char SERVER_CERTIFICATE_PEM[];
