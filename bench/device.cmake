# Device link: the per-tick frame work, and the whole sender cadence.
add_executable(device_frame_bench ${CMAKE_CURRENT_LIST_DIR}/device_frame_bench.cpp)
target_link_libraries(device_frame_bench PRIVATE device benchmark::benchmark benchmark::benchmark_main)
# The counting operator new pairs malloc with free on purpose.
target_compile_options(device_frame_bench PRIVATE -Wno-mismatched-new-delete)

add_executable(device_cadence ${CMAKE_CURRENT_LIST_DIR}/device_cadence.cpp)
target_link_libraries(device_cadence PRIVATE device)
target_include_directories(device_cadence PRIVATE ${PROJECT_SOURCE_DIR}/device/tests ${PROJECT_SOURCE_DIR}/common/testing/include)
