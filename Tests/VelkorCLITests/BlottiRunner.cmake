# The blotti runner end to end: the test build of velkor (which takes its hub from
# VKL_TEST_HUB_BASE) against the local hub serving a tiny redaction model.
add_dependencies(VelkorCLITests velkor-hub-test)
target_link_libraries(VelkorCLITests PRIVATE BlottiModels LocalHub Blotti)
