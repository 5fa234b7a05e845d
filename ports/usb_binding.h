#pragma once
int usb_library_load();
