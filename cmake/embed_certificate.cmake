# Writes OUTPUT, a C++ source that defines SERVER_CERTIFICATE_PEM as the text of the PEM file
# INPUT. Run as cmake -DINPUT=... -DOUTPUT=... -P embed_certificate.cmake.
file(READ ${INPUT} PEM)
if(NOT PEM MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "${INPUT} holds no PEM certificate")
endif()
file(WRITE ${OUTPUT}.new
  "#include \"session/server_certificate.h\"\n\n"
  "const char SERVER_CERTIFICATE_PEM[] = R\"PEM(${PEM})PEM\";\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
