# SPDX-License-Identifier: MIT
# TARVOID_NODE is scripts/node, the one way the tests and the benchmarks start Node.js: the
# machine's own when it is new enough, else the npm registry's that scripts/setup installs.
# Configuring stops with what it found when neither is there.
include_guard(GLOBAL)
set(TARVOID_NODE "${PROJECT_SOURCE_DIR}/scripts/node")
execute_process(COMMAND "${TARVOID_NODE}" --which RESULT_VARIABLE tarvoid_node_status
                OUTPUT_QUIET ERROR_VARIABLE tarvoid_node_error)
if(NOT tarvoid_node_status EQUAL 0)
    message(FATAL_ERROR "${tarvoid_node_error}scripts/setup test installs one the project can run on.")
endif()
