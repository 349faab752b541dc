# Third-party libraries that several folders link, found once for the whole tree. A package that
# one folder alone uses is found in that folder's CMakeLists.txt.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(nlohmann_json REQUIRED)
# HTTPS with libcurl and SHA-256 with OpenSSL: the model store's downloads and the release check.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
if(VKL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VKL_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# The audio library decodes with FFmpeg; the tests' audio fixtures write with it.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample libswscale)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
# Image formats and colour management, all behind Sources/ImageCodec.
pkg_check_modules(IMAGE_FORMATS REQUIRED IMPORTED_TARGET libjpeg libpng libwebp libwebpdemux
                  libheif libexif libtiff-4 lcms2 libgif)

# The flow library reads YAML with libyaml; its fuzz targets build against it too.
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
# Speech enhancement and diarization transform with FFTW (its AudioDSP benchmark is the peer).
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)

# cblas.h comes with OpenBLAS; link it through one name. The program does not link OpenBLAS
# itself: Sources/BLASLoader defines the entry points we call and opens the library (by the
# name below) on first use, so start-up neither loads it nor starts its threads.
set(VKL_OPENBLAS_SONAME "libopenblas.so.0" CACHE STRING "The OpenBLAS library opened on first use")
add_library(vkl_openblas INTERFACE)
target_include_directories(vkl_openblas INTERFACE ${OPENBLAS_INCLUDE_DIRS})
target_link_libraries(vkl_openblas INTERFACE BLASLoader)
add_library(Vkl::BLAS ALIAS vkl_openblas)
