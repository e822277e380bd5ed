# Third-party libraries, all from Debian packages (scripts/setup.sh installs
# them). Each becomes a target that carries its include folder, so an area
# names it once in its LIBS and every target linking the area gets both.
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
# The bzip2 and LZMA block codecs of CRAM (the olvex_cram area only).
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)

find_library(DEFLATE_LIBRARY NAMES deflate REQUIRED)
find_path(DEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
add_library(olvex_dep_deflate INTERFACE)
target_link_libraries(olvex_dep_deflate INTERFACE ${DEFLATE_LIBRARY})
target_include_directories(olvex_dep_deflate INTERFACE ${DEFLATE_INCLUDE_DIR})

find_library(LMDB_LIBRARY NAMES lmdb REQUIRED)
find_path(LMDB_INCLUDE_DIR lmdb.h REQUIRED)
add_library(olvex_dep_lmdb INTERFACE)
target_link_libraries(olvex_dep_lmdb INTERFACE ${LMDB_LIBRARY})
target_include_directories(olvex_dep_lmdb INTERFACE ${LMDB_INCLUDE_DIR})

# OpenCV 4's core and ml libraries (the random forests of the model family).
# Debian ships OpenCV's CMake files only with the full libopencv-dev, so the
# two libraries and the opencv4 include folder are found one by one.
find_library(OPENCV_CORE_LIBRARY NAMES opencv_core REQUIRED)
find_library(OPENCV_ML_LIBRARY NAMES opencv_ml REQUIRED)
find_path(OPENCV_INCLUDE_DIR opencv2/ml.hpp PATH_SUFFIXES opencv4 REQUIRED)
add_library(olvex_dep_opencv INTERFACE)
target_link_libraries(olvex_dep_opencv INTERFACE ${OPENCV_ML_LIBRARY} ${OPENCV_CORE_LIBRARY})
# SYSTEM: its headers would trip C++20 warnings on every including file.
target_include_directories(olvex_dep_opencv SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})

# LAPACK: the Cholesky and LU routines (dpotrf_, dgetrf_, dgetri_) of the
# calibration mixture and the singular value decomposition (dgesvd_) of the
# copy-number panels. Loaded with dlopen on first use (src/base/Lapack.h),
# never linked; found here so that a build never lacks it at run time.
find_package(LAPACK REQUIRED)

# HDF5 with its C++ object API: the panel-of-normals file of the copy-number
# family (linked there alone).
find_package(HDF5 REQUIRED COMPONENTS C CXX)

# The embedded interpreter of the Python algo host (the python family only).
find_package(PkgConfig REQUIRED)
pkg_check_modules(PYTHON3_EMBED REQUIRED IMPORTED_TARGET python3-embed)
