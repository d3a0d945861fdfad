// Loaded into gorvans by link_speed_bench --no-sync (LD_PRELOAD): every
// fsync and fdatasync returns at once without reaching the disk. Nothing
// the gateway answers is then durable; the runs show what the syncs cost on
// this machine, and nothing else.
extern "C" int fsync(int) { return 0; }
extern "C" int fdatasync(int) { return 0; }
