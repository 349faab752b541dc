# Third-party libraries, found once for the whole tree. Targets link them by these names.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(BLAS REQUIRED)
if(VKL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VKL_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample libswscale)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
# Image formats and colour management, all behind Sources/ImageCodec.
pkg_check_modules(IMAGE_FORMATS REQUIRED IMPORTED_TARGET libjpeg libpng libwebp libwebpdemux
                  libheif libexif libtiff-4 lcms2 libgif)

# cblas.h comes with OpenBLAS; link it through one name.
add_library(vkl_openblas INTERFACE)
target_link_libraries(vkl_openblas INTERFACE PkgConfig::OPENBLAS)
add_library(Vkl::BLAS ALIAS vkl_openblas)
