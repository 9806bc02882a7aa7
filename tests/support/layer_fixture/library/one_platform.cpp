// Gives the modification time in whole seconds; the nanoseconds are dropped.
double t(const struct stat& st) {
  return st.st_mtim.tv_sec;
}
