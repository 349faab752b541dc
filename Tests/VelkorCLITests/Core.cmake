# Tests that run the real program need it, and its `vk` link, built first.
add_dependencies(VelkorCLITests velkor velkor-vk-link)
target_link_libraries(VelkorCLITests PRIVATE util)
