# CMake generated Testfile for 
# Source directory: /work/main/platform/sysinfo
# Build directory: /work/main/platform/sysinfo
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
