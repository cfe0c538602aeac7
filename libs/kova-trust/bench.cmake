# Benchmarks of kova-trust (optimised build, `make bench`).
kova_add_bench(kova-trust-opaque-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/opaque_bench.cpp DEPS kova-trust)
