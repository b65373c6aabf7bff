/*
 * Writes a progress line to standard output and flushes it at once through std::endl.
 */
#include "core/job_reporter.h"

#include <iostream>

void print_on_standard_output(const std::string& line) { std::cout << line << std::endl; }
