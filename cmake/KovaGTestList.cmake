# Lists a GoogleTest binary's cases into the file CTest registers its entries
# from (see KovaGTestShards.cmake), as a step of the build right after the
# binary is linked. Run with cmake -DEXECUTABLE=... -DWORKING_DIR=...
# -DCACHE=... -P KovaGTestList.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/KovaGTestShards.cmake)
_kova_gtest_list("${EXECUTABLE}" "${WORKING_DIR}" 60 "${CACHE}")
