# Third-party libraries that several folders link, found once for the whole tree. A package that
# one folder alone uses is found in that folder's CMakeLists.txt.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
# ICU as ICU::i18n, ICU::uc and ICU::data. A program whose target has the property
# VKL_STATIC_ICU set links ICU's static archives instead (where they are installed): the shared
# libraries cost the command-line program more at start-up, in relocations and symbol look-ups,
# than everything else it loads. Each target links the next, so archives come in the right order.
option(VKL_STATIC_ICU "Let programs that ask for it link ICU statically" ON)
find_path(VKL_ICU_INCLUDE_DIR unicode/utypes.h REQUIRED)
set(vkl_icu_next "")
foreach(component data uc i18n)
  find_library(VKL_ICU_${component}_SHARED NAMES icu${component} REQUIRED)
  find_library(VKL_ICU_${component}_STATIC NAMES libicu${component}.a)
  set(chosen ${VKL_ICU_${component}_SHARED})
  if(VKL_STATIC_ICU AND VKL_ICU_${component}_STATIC)
    set(static ${VKL_ICU_${component}_STATIC})
    if(component STREQUAL "i18n")
      # The archives refer to each other in both directions, and CMake may place uc before
      # i18n: the linker rescans the three as one group.
      set(static "-Wl$<COMMA>--start-group;${VKL_ICU_i18n_STATIC};${VKL_ICU_uc_STATIC};${VKL_ICU_data_STATIC};-Wl$<COMMA>--end-group")
    endif()
    set(chosen "$<IF:$<BOOL:$<TARGET_PROPERTY:VKL_STATIC_ICU>>,${static},${chosen}>")
  endif()
  add_library(ICU::${component} INTERFACE IMPORTED GLOBAL)
  set_target_properties(ICU::${component} PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES ${VKL_ICU_INCLUDE_DIR}
                        INTERFACE_LINK_LIBRARIES "${chosen};${vkl_icu_next}")
  set(vkl_icu_next ICU::${component})
endforeach()
# ICU's own code opens plug-ins and starts threads.
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS} Threads::Threads)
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
# Our libraries reach FFTW through Vkl::FFTW: Sources/FFTWLoader defines the functions we call and
# opens the library (by the name below) on first use, so start-up does not load it. The
# benchmarks' peer loops link PkgConfig::FFTW3F itself.
set(VKL_FFTW3F_SONAME "libfftw3f.so.3" CACHE STRING "The FFTW library opened on first use")
add_library(vkl_fftw INTERFACE)
target_include_directories(vkl_fftw INTERFACE ${FFTW3F_INCLUDE_DIRS})
target_link_libraries(vkl_fftw INTERFACE FFTWLoader)
add_library(Vkl::FFTW ALIAS vkl_fftw)

# cblas.h comes with OpenBLAS; link it through one name. The program does not link OpenBLAS
# itself: Sources/BLASLoader defines the entry points we call and opens the library (by the
# name below) on first use, so start-up neither loads it nor starts its threads.
set(VKL_OPENBLAS_SONAME "libopenblas.so.0" CACHE STRING "The OpenBLAS library opened on first use")
add_library(vkl_openblas INTERFACE)
target_include_directories(vkl_openblas INTERFACE ${OPENBLAS_INCLUDE_DIRS})
target_link_libraries(vkl_openblas INTERFACE BLASLoader)
add_library(Vkl::BLAS ALIAS vkl_openblas)
