/*
 * Instantiates the printers that the header declares extern, from the same list.
 */
#include "support/printers.hpp"

#define TESTSUPPORT_PRINTER(T) template std::string testing::PrintToString<T>(T const&);
TESTSUPPORT_PRINTERS(TESTSUPPORT_PRINTER)
#undef TESTSUPPORT_PRINTER
