#pragma once

// Every Chinese text the updater shows, in one place. The window's messages
// are listed in docs/admin-guide.md ("What the window shows"); a test keeps
// the two in step. Texts that take a value end where the value goes (a path,
// an entry, an exe) or come in pieces around it.

// ---- the status line, step by step ------------------------------------------
inline constexpr const char* MsgChecking = "正在检查更新...";
inline constexpr const char* MsgDownloading = "正在下载最新版本...";
inline constexpr const char* MsgWaiting = "正在等待监考机响应…";
inline constexpr const char* MsgInstalling = "正在更新安装...";
inline constexpr const char* MsgLaunching = "正在启动考试机...";

// ---- failures of the update sequence -----------------------------------------
inline constexpr const char* MsgFolderNotWritable = "当前账户无法写入程序文件夹，请联系管理员：";
inline constexpr const char* MsgFetchFailed = "获取服务器版本失败!";
inline constexpr const char* MsgBadDescriptor = "服务器Ini文本错误！";
inline constexpr const char* MsgDownloadFailed = "下载安装包失败!";
inline constexpr const char* MsgCannotSavePackage = "无法保存安装包 ";  // + path, then "：" + cause
inline constexpr const char* MsgSignatureFailed = "安装包签名校验失败！";
inline constexpr const char* MsgClientMissing = "错误：没有找到";     // + exe
inline constexpr const char* MsgClientNotStarted = "错误：无法启动";  // + exe
inline constexpr const char* MsgNotAProgram = "错误：不是可执行的程序：";  // + exe
// "服务器发送的数据超过了安装包的大小 1048576 字节"
inline constexpr const char* MsgOverSize = "服务器发送的数据超过了安装包的大小 ";  // + n + MsgBytesUnit
// "服务器发送的数据超过了安装包的上限 2048 MB（AutoUpdateCfg.ini 中 [server] 的 maxpackagemb）"
inline constexpr const char* MsgOverCap = "服务器发送的数据超过了安装包的上限 ";  // + n + MsgOverCapSetting
inline constexpr const char* MsgOverCapSetting = " MB（AutoUpdateCfg.ini 中 [server] 的 maxpackagemb）";
inline constexpr const char* MsgUnpackFailed = "安装数据解包失败！";
inline constexpr const char* MsgEncrypted = "安装包已加密，无法解包！";
inline constexpr const char* MsgUnknownError = "未知错误";

// ---- what follows MsgBadDescriptor: the descriptor's fault -------------------
inline constexpr const char* MsgKeyMissing = "缺少 ";  // + key
inline constexpr const char* MsgBadMd5 = "md5 应为32位十六进制数字";
inline constexpr const char* MsgNotSingleName = " 应为单个文件夹或文件名，不能含路径或特殊字符";  // key +
inline constexpr const char* MsgExeOutside = "exe 应为安装文件夹内的相对路径";
inline constexpr const char* MsgDirIsName = "dir 不能与 name 相同";
inline constexpr const char* MsgReservedName =  // key +
    " 不能是更新程序自己的文件名（以 AutoUpdate 开头、以点开头或形如 ABCDEF~1 的名字都留给更新程序）";
inline constexpr const char* MsgNameTooLongFor = " 太长：最多 ";  // key + this + n + MsgBytesUnit
inline constexpr const char* MsgBytesUnit = " 字节";
inline constexpr const char* MsgTakenByOther = " 已是程序文件夹中另一安装包的文件夹：";  // key + this + folder
inline constexpr const char* MsgBadSize = "size 应为安装包的字节数（十进制整数）";
inline constexpr const char* MsgDescriptorTooBig = "文件大于 64 KiB，不是升级描述文件";
inline constexpr const char* MsgUnknownEncoding = "无法识别的文字编码";
inline constexpr const char* MsgCannotRead = "无法读取";  // + " " + path + "：" + cause
inline constexpr const char* MsgSigMissing = "缺少签名 sig";
inline constexpr const char* MsgVersionMissing = "缺少签名版本 version，请用新版 sign-package 重新签名";
inline constexpr const char* MsgSigInvalid = "签名无效";
// Not a refusal: the update goes on without reports.
inline constexpr const char* MsgBadReportUrl = "report 应为 http:// 开头、不超过 512 个字符的网址";

// ---- signed mode on this workstation -----------------------------------------
inline constexpr const char* MsgBadPublicKey = "本机设置的公钥无效：publickey 应为64位十六进制数字";
// + the key file's path + MsgKeyFileRepair
inline constexpr const char* MsgKeyFileDamaged = "本机的公钥文件已损坏，修复前拒绝一切更新：";
inline constexpr const char* MsgKeyFileRepair =
    "（请管理员重写该文件：第一行 [security]，第二行 publickey=监考机的64位十六进制公钥）";
// After MsgBadDescriptor + MsgSigInvalid when the two homes of the key differ.
inline constexpr const char* MsgKeysDiffer =
    "（AutoUpdateCfg.ini 与 AutoUpdateKey.ini 中的公钥不同，以 AutoUpdateKey.ini 为准；更换公钥须两个文件一起修改）";
// "服务器上的安装包版本（7）比本机已安装的版本（9）旧，已拒绝降级！"
inline constexpr const char* MsgDowngradeOffered = "服务器上的安装包版本（";
inline constexpr const char* MsgDowngradeInstalled = "）比本机已安装的版本（";
inline constexpr const char* MsgDowngradeRefused = "）旧，已拒绝降级！";

// ---- files and folders: an action, then the path and the cause ---------------
inline constexpr const char* MsgCauseSeparator = "：";  // path + this + cause
inline constexpr const char* MsgCannotCreateFolder = "无法创建文件夹";
inline constexpr const char* MsgCannotMoveOld = "无法移开原安装文件夹";
inline constexpr const char* MsgCannotEnableNew = "无法启用新安装文件夹";
// Windows: a file of the old installation stayed open (the client still runs).
inline constexpr const char* MsgInstallationInUse = "原安装文件夹中有文件正在被使用（考试机程序可能仍在运行），请关闭后重试：";  // + folder
inline constexpr const char* MsgCannotWriteFile = "无法写入文件";
inline constexpr const char* MsgFileReadOnly = "文件为只读";
// Of folder routines that the update sequence does not call: never shown.
inline constexpr const char* MsgCannotDeleteFolder = "无法删除文件夹";
inline constexpr const char* MsgEmptyPath = "输入路径为空！";
// A warning box, once: the folder is never tried again.
inline constexpr const char* MsgOldInstallationKept = "旧安装文件夹中有被设为不可更改的文件，以后不再尝试删除，请管理员解除后手动删除：";  // + folder

// ---- details after MsgUnpackFailed ---------------------------------------------
inline constexpr const char* MsgDuplicateEntry = "安装包中有重名的文件：";
inline constexpr const char* MsgCannotCreateEntryFolder = "无法创建文件夹：";
inline constexpr const char* MsgEntryDamaged = "文件已损坏：";
inline constexpr const char* MsgUnsupportedMethod = "不支持的压缩方法：";
inline constexpr const char* MsgCannotUnpack = "无法解包：";
inline constexpr const char* MsgNoSpaceFor = "磁盘空间不足：";  // + folder [+ " 需要 " n " MB，只剩 " m " MB"]
inline constexpr const char* MsgSpaceNeeds = " 需要 ";
inline constexpr const char* MsgSpaceLeft = " MB，只剩 ";
inline constexpr const char* MsgSpaceUnit = " MB";

// ---- the system's reasons (LastErrorCause) -------------------------------------
inline constexpr const char* MsgNoSpace = "磁盘空间不足";
inline constexpr const char* MsgAccessDenied = "没有权限";
inline constexpr const char* MsgReadOnlyFileSystem = "文件系统为只读";
inline constexpr const char* MsgInUse = "文件正在被使用";
inline constexpr const char* MsgNameTooLong = "路径太长";
inline constexpr const char* MsgNotFound = "路径不存在";
inline constexpr const char* MsgSystemError = "系统错误：";  // + the system's text

// ---- captions, labels and buttons --------------------------------------------
inline constexpr const char* TextProgramTitle = "考试机更新程序";
inline constexpr const char* TextReminder = "提醒";
inline constexpr const char* TextClose = "关闭";
inline constexpr const char* TextOK = "确定";
inline constexpr const char* TextCancel = "取消";
inline constexpr const char* TextYes = "是";  // the buttons of the engine's questions,
inline constexpr const char* TextNo = "否";   // which the updater answers itself
inline constexpr const char* TextSettingsTitle = "设置监考机";
inline constexpr const char* TextServerIp = "监考机IP地址：";
inline constexpr const char* TextSocketPort = "监考机Socket端口：";
inline constexpr const char* TextHttpPort = "监考机http端口：";
inline constexpr const char* TextDontAskAgain = "不再提示";
inline constexpr const char* TextUsage =
    "用法：AutoUpdate <升级描述文件的URL> <考试机程序的参数>...\n"
    "例如：AutoUpdate http://192.168.1.10/upgrade.ini -n 192.168.1.10:3398\n";

// ---- the log (standard error and the system log) and the command line ------------
inline constexpr const char* TextLogPhase = "阶段：";     // + download, install or launch
inline constexpr const char* TextLogTook = " 用时 ";      // stage + this + milliseconds
inline constexpr const char* TextLogFailed = "失败：";    // + the window's message
inline constexpr const char* TextLogStarted = "考试机程序已启动";
inline constexpr const char* TextReportDropped = "报告未能发送，已丢弃：";  // + URL and cause
inline constexpr const char* TextVersion = "AutoUpdate（考试机更新程序）版本 ";  // + version
inline constexpr const char* TextUnknownOption = "未知选项：";  // + the option
inline constexpr const char* TextHelp =
    "用法：AutoUpdate [--verbose] [<升级描述文件的URL> <考试机程序的参数>...]\n"
    "从监考机获取升级描述文件，必要时下载并安装新的考试机程序，然后启动它。\n"
    "不带参数时，监考机的地址取自设置文件 AutoUpdateCfg.ini（或设置对话框）。\n"
    "\n"
    "选项：\n"
    "  --verbose   在日志中同时记录每个阶段的用时\n"
    "  --help      显示本帮助并退出\n"
    "  --version   显示版本并退出\n"
    "\n"
    "窗口显示的内容和每个阶段同时写入标准错误输出和系统日志（journalctl -t AutoUpdate）。\n"
    "退出状态：0 已启动考试机程序；1 未启动；2 用法错误。\n";

// What the window can show, for the check against the guide's message table.
inline constexpr const char* WindowMessages[] = {
    MsgChecking, MsgDownloading, MsgWaiting, MsgInstalling, MsgLaunching,
    MsgFolderNotWritable, MsgFetchFailed, MsgBadDescriptor, MsgDownloadFailed, MsgCannotSavePackage,
    MsgSignatureFailed, MsgClientMissing, MsgClientNotStarted, MsgUnpackFailed, MsgEncrypted, MsgUnknownError,
    MsgNotAProgram, MsgOverSize, MsgOverCap, MsgOverCapSetting,
    MsgKeyMissing, MsgBadMd5, MsgNotSingleName, MsgExeOutside, MsgDirIsName, MsgDescriptorTooBig,
    MsgReservedName, MsgNameTooLongFor, MsgBytesUnit, MsgTakenByOther, MsgBadSize,
    MsgUnknownEncoding, MsgCannotRead, MsgSigMissing, MsgVersionMissing, MsgSigInvalid,
    MsgBadPublicKey, MsgKeyFileDamaged, MsgKeyFileRepair, MsgKeysDiffer,
    MsgDowngradeOffered, MsgDowngradeInstalled, MsgDowngradeRefused,
    MsgCauseSeparator, MsgCannotCreateFolder, MsgCannotMoveOld, MsgCannotEnableNew, MsgCannotWriteFile,
    MsgInstallationInUse,
    MsgFileReadOnly, MsgOldInstallationKept,
    MsgDuplicateEntry, MsgCannotCreateEntryFolder, MsgEntryDamaged, MsgUnsupportedMethod, MsgCannotUnpack,
    MsgNoSpaceFor, MsgSpaceNeeds, MsgSpaceLeft, MsgSpaceUnit,
    MsgNoSpace, MsgAccessDenied, MsgReadOnlyFileSystem, MsgInUse, MsgNameTooLong, MsgNotFound, MsgSystemError,
    TextProgramTitle, TextReminder, TextClose,
};

// The other texts, each named somewhere in the guide.
inline constexpr const char* OtherTexts[] = {
    TextOK, TextCancel, TextSettingsTitle, TextServerIp, TextSocketPort, TextHttpPort, TextDontAskAgain,
    TextUsage, MsgBadReportUrl, TextLogPhase, TextLogTook, TextLogFailed, TextLogStarted, TextReportDropped,
    TextVersion, TextUnknownOption, TextHelp,
};
