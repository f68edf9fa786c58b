// Words the setup and fix texts share.

// Apple's web site, where both mentions of iTunes point.
export const APPLE_SITE = <i>apple.com</i>;

// Linux reaches the phone through usbmuxd and libimobiledevice, and Quillmere makes the backup itself:
// the Linux texts say so where the others send the user to Apple's software.
export const LINUX_PACKAGES = (
  <>
    on Debian and Ubuntu, <i>usbmuxd</i> and <i>libimobiledevice-utils</i>
  </>
);
