// python_log_sink.hpp: hands the core's log records to Python's logging.
#pragma once

// Makes the module's default spdlog logger one whose records go to the
// Python logger "envelo" at the matching level (an error record at ERROR),
// instead of spdlog's console. Call once, with the interpreter lock held,
// when the module is executed. Native code that links the core elsewhere
// keeps its own spdlog default logger.
void routeCoreLogToPython();
