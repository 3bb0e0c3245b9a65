/* Stands in for AutoUpdate.exe and unzipper.exe in the installer test where
   the Windows build has not made them. */
int main(void) { return 0; }
