// Messages whose variables hold another of the application's texts: the sentence is built around
// it (an error's detail after its kind's prefix, a stage or state inside a status line). Such a
// variable is shown in the active language when its value is one of the catalogs' texts, and as it
// came otherwise (a kernel's or server's message). Every variable not listed here holds outside
// data or a number and is never translated: a profile named like one of the page's words stays as
// typed. Each message is named by its Chinese source, as the zh-Hans catalog has it.
export const INNER_TEXTS: Readonly<Record<string, readonly string[]>> = {
  // The error kinds' prefixes around the error's own text.
  "输入错误: { $p1 }": ["p1"],
  "资源不存在: { $p1 }": ["p1"],
  "状态冲突: { $p1 }": ["p1"],
  "文件操作失败: { $p1 }": ["p1"],
  "订阅请求失败: { $p1 }": ["p1"],
  "应用更新失败: { $p1 }": ["p1"],
  "配置处理失败: { $p1 }": ["p1"],
  "Mihomo 运行失败: { $p1 }": ["p1"],
  "网络预检失败: { $p1 }": ["p1"],
  "系统网络设置失败: { $p1 }": ["p1"],
  // A TUN start's failure: the stage's name, then its cause.
  "TUN { $p1 }: { $p2 }": ["p1", "p2"],
  // The update panel: the install stage, the failure before the advice, the network path.
  "正在安装更新 · { $p1 }": ["p1"],
  "{ $p1 } 请按具体原因处理，当前应用保持运行。": ["p1"],
  "{ $p1 } 已验证的安装包仍保留；处理上述问题后可重新安装，无需重复下载。": ["p1"],
  "{ $p1 } 请核对代理与回退状态；恢复资料保留，重新打开应用后再继续。": ["p1"],
  "{ $p1 }。请稍后重试检查或下载。": ["p1"],
  "{ $p1 }。代理保持运行；验证通过后才会显示安装按钮。": ["p1"],
  // The release source's label inside the panel's sentences and the download's progress.
  "将从 { $p1 } 下载并验证更新签名，安装前由你确认。": ["p1"],
  "正在从 { $p1 } 下载并验证更新": ["p1"],
  "正在从 { $p1 } 下载（第 { $p2 }/{ $p3 } 次）": ["p1"],
  // The update's own lines: a source or path label, the failure, the first error of an install.
  "{ $p1 }：{ $p2 }；请稍后重试。尚未开始安装，当前应用与代理保持运行": ["p1", "p2"],
  "{ $p1 }，即将重试 { $p2 }（{ $p3 }/{ $p4 }）": ["p1", "p2"],
  "{ $p1 } 检查更新超时，请稍后重试": ["p1"],
  "{ $p1 } 更新清单读取或验证未完成，请稍后重试：{ $p2 }": ["p1", "p2"],
  "{ $p1 } 更新清单读取或验证未完成，请稍后重试": ["p1"],
  "{ $p1 } 更新服务器拒绝连接，请稍后重试：{ $p2 }": ["p1", "p2"],
  "{ $p1 } 更新服务器拒绝连接，请稍后重试": ["p1"],
  "安装启动失败：{ $p1 }": ["p1"],
  "{ $p1 }。代理保持停止，请重新打开应用后核对状态。": ["p1"],
  "{ $p1 }。代理已停止，可直接重新开启。": ["p1"],
  "{ $p1 }；安装前已拒绝此更新包，尚未停止代理": ["p1"],
  "{ $p1 }；尚未停止代理": ["p1"],
  "{ $p1 }。升级状态恢复步骤已完成；代理保持停止，请重新打开应用后核对状态。": ["p1"],
  "{ $p1 }；已回退旧应用，请重新打开后核对状态": ["p1"],
  "{ $p1 }；自动回退未完成：{ $p2 }；请保留备份并使用完整安装包恢复": ["p1", "p2"],
  "{ $p1 }；恢复资料保留在 { $p2 }": ["p1"],
  // The install record: its state (a stage's label, then what happened, then the failure) and
  // the note on its backup.
  "历史安装目标 v{ $p1 } 的记录：{ $p2 }。当前运行 v{ $p3 }；此记录不代表本次下载结果。{ $p4 }": ["p2", "p4"],
  "{ $p1 }；未停止代理；{ $p2 }": ["p1", "p2"],
  "{ $p1 }；已进入停止/替换阶段，请核对代理与恢复结果；{ $p2 }": ["p1", "p2"],
  "已启动 v{ $p1 }；安装验证或备份清理未完成，资料仍保留：{ $p2 }": ["p2"],
  // A signature check that failed: its reason in words.
  "应用包完整性检查未通过：{ $p1 }（OSStatus { $p2 }）": ["p1"],
  // A subscription's lasting status after a refused download: what was refused and why.
  "订阅内容未通过检查：{ $p1 }；已保留原配置和用量记录": ["p1"],
  "订阅配置校验或应用失败：{ $p1 }；已保留原配置和用量记录": ["p1"],
  // A subscription task's failure: its description and its download path; the store's error.
  "{ $p1 } 路径：{ $p2 }；已请求 { $p3 } 次，耗时 { $p4 } 秒。": ["p1", "p2"],
  "订阅提交未完成（{ $p1 }），请检查本地存储或核心状态后重试。": ["p1"],
  // A profile refused on its check: where and why, in the profile's own terms.
  "订阅已下载，但配置校验未通过：{ $p1 }。原有配置未改变。": ["p1"],
  // A profile the editor's check cannot read: the line it stops at with the reader's reason.
  "Mihomo YAML 解析失败: { $p1 }": ["p1"],
  // A downloaded profile that does not read as YAML: the line it stops at and the reader's reason.
  "订阅内容不符合配置格式：{ $p1 }。请使用服务商提供的 Clash / Mihomo YAML 订阅；原有配置未改变。": ["p1"],
  // A screening whose kernel ran but whose nodes all failed: what failed, after the title.
  "没有节点通过筛选: { $p1 }": ["p1"],
  // The session resume paused, with what the user is to check.
  "自动恢复已暂停：{ $p1 }。请检查后手动启动。": ["p1"],
  "自动恢复已暂停：{ $p1 }。原模式已保留，请处理后手动启动。": ["p1"],
  "自动恢复已暂停：{ $p1 }；未自动降级模式，请检查后手动启动。": ["p1"],
  "{ $p1 } 路径：{ $p2 }；已请求 { $p3 } 次，耗时 { $p4 } 秒。 服务商建议等待 { $p5 } 秒后再试。": ["p1", "p2"],
  // The page's lines around an error or a state.
  "{ $p1 }；当前草稿已保留。": ["p1"],
  "{ $p1 }。请刷新状态；未自动再次执行操作。": ["p1"],
  "路由状态已读取；旧接入信息读取失败：{ $p1 }": ["p1"],
  "{ $p1 } · 协议 v{ $p2 }": ["p1"],
  "{ $name }：{ $detail } · { $outlet }": ["detail", "outlet"],
  // The application log's lines around an error, a stage or a result of the application's own.
  "启动时的旧模型中转清理失败，Codex CLI 可能仍指向旧中转：{ $p1 }": ["p1"],
  "退出时的旧模型中转清理失败，Codex CLI 可能仍指向旧中转：{ $p1 }": ["p1"],
  "OpenAI 自动灾备恢复未确认：{ $p1 }": ["p1"],
  "崩溃后恢复系统代理失败，将重试：{ $p1 }": ["p1"],
  "TUN 启动未完成：阶段={ $p1 }；{ $p2 }": ["p2"],
  "原生状态菜单进程启动失败：{ $p1 }": ["p1"],
  "TUN 预检未通过：阶段={ $p1 }；代码={ $p2 }": ["p1"],
  "软件更新失败 [{ $p1 }] task={ $p2 } kind={ $p3 }：{ $p4 }": ["p4"],
  "软件更新 v{ $p1 }：{ $p2 }": ["p2"],
  "软件更新 v{ $p1 } 失败 [{ $p2 }，可重试安装={ $p3 }]：{ $p4 }": ["p4"],
  "更新失败记录写入未完成：{ $p1 }": ["p1"],
  "update task={ $p1 } source={ $p2 } phase=check result={ $p3 }": ["p3"],
  "storage backup=leftover file={ $p1 } error={ $p2 }": ["p2"],
};

// Messages whose variables hold names the application joined with its list mark ("、", Chinese
// style): shown as the active language writes a list, and counted, so that a message's words
// agree with one name or several. Each message is named by its Chinese source.
export const NAME_LISTS: Readonly<Record<string, readonly string[]>> = {
  // Network services whose system proxy is still on the stopped kernel, or no longer exist.
  "系统代理已变化，保留当前设置；{ $p1 } 仍指向已停止的核心（127.0.0.1:{ $p2 }），请在系统设置中核对": ["p1"],
  "{ $p1 } 已不存在（可能已被移除或改名），未能恢复其系统代理设置，请在系统设置中核对": ["p1"],
  "{ $p1 } 已不存在（可能已被移除或改名），未能恢复其系统代理设置；{ $p2 } 仍指向已停止的核心（127.0.0.1:{ $p3 }），请在系统设置中核对": ["p1", "p2"],
  // The unfinished stop, and what a stop switched off.
  "核心已停止，{ $p1 } 仍指向已停止的核心（127.0.0.1:{ $p2 }）。请点击停止；若停止被拒绝，请先启动再停止，或在系统设置中关闭这些代理后再停止": ["p1"],
  "{ $p1 } 的系统代理在首次接管前已指向本应用（127.0.0.1:{ $p2 }），已随停止一并关闭": ["p1"],
};
