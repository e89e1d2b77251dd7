// SPDX-License-Identifier: MIT
/*
 * blocklimit: sets a user's or a project's disk quota, for the kernel checks
 * (tests/kernel.sh), which run where nothing but busybox is, and busybox cannot.
 *
 *   blocklimit DEVICE ID KIB [DIRECTORY]
 *
 * The user ID, or with DIRECTORY the project ID, may then hold at most KIB KiB
 * on the file system of DEVICE, which must be mounted with the usrquota, or
 * prjquota, option. DIRECTORY is given to the project first, with the flag by
 * which what is made in it goes to the project too.
 */
#include <sys/ioctl.h>
#include <sys/quota.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

// musl's headers, the only ones the build reaches, have neither PRJQUOTA nor
// <linux/fs.h>: the kernel's values
#ifndef PRJQUOTA
#define PRJQUOTA 2
#endif
struct fsxattr {
	uint32_t fsx_xflags;
	uint32_t fsx_extsize;
	uint32_t fsx_nextents;
	uint32_t fsx_projid;
	uint32_t fsx_cowextsize;
	unsigned char fsx_pad[8];
};
// (as an int, which musl's ioctl takes)
#define FS_IOC_FSGETXATTR static_cast<int>(_IOR('X', 31, struct fsxattr))
#define FS_IOC_FSSETXATTR static_cast<int>(_IOW('X', 32, struct fsxattr))
#define FS_XFLAG_PROJINHERIT 0x200

int main(int argc, char *argv[])
{
	if (argc != 4 && argc != 5) {
		(void)fputs("usage: blocklimit DEVICE ID KIB [DIRECTORY]\n", stderr);
		return 2;
	}
	const auto id = static_cast<uint32_t>(strtoul(argv[2], nullptr, 10));
	if (argc == 5) {
		struct fsxattr attributes = {};
		const int dir = open(argv[4], O_RDONLY | O_DIRECTORY);
		if (dir < 0 || ioctl(dir, FS_IOC_FSGETXATTR, &attributes) != 0) {
			perror("blocklimit: open, FS_IOC_FSGETXATTR");
			return 1;
		}
		attributes.fsx_projid = id;
		attributes.fsx_xflags |= FS_XFLAG_PROJINHERIT;
		if (ioctl(dir, FS_IOC_FSSETXATTR, &attributes) != 0) {
			perror("blocklimit: FS_IOC_FSSETXATTR");
			return 1;
		}
	}
	struct dqblk limit = {};
	limit.dqb_bhardlimit = strtoull(argv[3], nullptr, 10); // in blocks of 1 KiB
	limit.dqb_bsoftlimit = limit.dqb_bhardlimit;
	limit.dqb_valid = QIF_BLIMITS;
	char *const record = reinterpret_cast<char *>(&limit);
	const int type = argc == 5 ? PRJQUOTA : USRQUOTA;
	if (quotactl(QCMD(Q_SETQUOTA, type), argv[1], static_cast<int>(id), record) != 0) {
		perror("blocklimit: quotactl");
		return 1;
	}
	return 0;
}
