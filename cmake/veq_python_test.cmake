# veq_python_test(NAME SCRIPT [ARGUMENT...])
#
# One test that is a Python script. The scripts, the demo and the benchmarks
# share the lab package veqlab (apps/lab/veqlab) and import it from
# PYTHONPATH, which each test gets here; no script changes sys.path. No
# bytecode is written, so running the tests leaves the source tree as it was.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VEQ_PYTHON_PATH ${CMAKE_CURRENT_LIST_DIR}/../apps/lab)
cmake_path(NORMAL_PATH VEQ_PYTHON_PATH)

function(veq_python_test name script)
  add_test(NAME ${name} COMMAND Python3::Interpreter ${script} ${ARGN})
  set_tests_properties(${name} PROPERTIES
                       ENVIRONMENT "PYTHONPATH=${VEQ_PYTHON_PATH};PYTHONDONTWRITEBYTECODE=1")
endfunction()
