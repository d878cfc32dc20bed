// The staff's list files (the roster, the extensions): one entry a line, with blanks around it,
// empty lines and comments from "#" to the end of the line left out.
#pragma once

#include <functional>
#include <string>

// How the errors of one kind of list file name it: "la lista de alumnos" when it cannot be read,
// "Lista de alumnos" before a line's number.
struct ListFileName {
    const char* unread;
    const char* line;
};

// Gives take each entry of the file path with its line's number, in order; take returns false
// after setting its why. Returns 0, or -1 with error set to a text that names the file and says
// why it cannot be read, or which line is wrong and why (a line too long, or take's why).
int read_list_file(const char* path, const ListFileName& name,
                   const std::function<bool(int, const std::string&, std::string*)>& take,
                   std::string* error);

// Returns the error text for line number of the list file path named name, saying what.
std::string list_line_error(const char* path, const ListFileName& name, int number,
                            const std::string& what);
