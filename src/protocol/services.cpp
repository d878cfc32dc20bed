/*
 * Finds a service's port by an exact, case-sensitive scan of a fixed table.
 */
#include "protocol/services.h"

#include <cstring>

const ServiceEntry service_table[] = {
    {"vesk", 7000},     {"tolm", 7010},   {"ruvo", 7020},   {"ruvoa", 7020},  {"ruvob", 7021},
    {"ipa_tolm", 7013}, {"sarnel", 7030}, {"fendor", 7040}, {"quillo", 7005}, {"END", 0},
};

int service_table_port(const char* name) {
    // The end test runs before the comparison, so the name "END" gives -1, not 0.
    for (const ServiceEntry* row = service_table; strcmp(row->name, "END") != 0; ++row)
        if (strcmp(name, row->name) == 0)
            return row->port;
    return -1;
}
