# The model runners reach their model modules.
target_link_libraries(VelkorCLI PUBLIC Blotti)
