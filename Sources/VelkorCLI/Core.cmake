# The command-line core: the output layer writes JSON through our writer, text layout counts
# characters with ICU, and the progress line draws from a thread of its own.
target_link_libraries(VelkorCLI PUBLIC JSON ICU::uc ICU::i18n ICU::data Threads::Threads)

# `vk` is the same program under a shorter name: a symbolic link beside `velkor`, in the build
# tree and where it is installed.
add_custom_target(velkor-vk-link ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
  COMMAND ${CMAKE_COMMAND} -E create_symlink velkor ${CMAKE_BINARY_DIR}/bin/vk
  COMMENT "Linking vk to velkor"
  VERBATIM)
install(CODE "execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink velkor \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/vk\")")

# Media conversion decodes and writes audio through our audio library.
target_link_libraries(VelkorCLI PUBLIC AudioIO)
# Shared libraries that nothing in the program calls are not loaded at start-up, so a command
# that never touches media does not pay for FFmpeg's libraries.
add_link_options(LINKER:--as-needed)
