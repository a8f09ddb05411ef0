// The failure sites of the hardware layer: for each, the source unit and line
// that its messages name ("Assertion failed in <file> line <n> -- ...").
//
// These are fixed texts of the layer's interface: users and their scripts
// match them, so they do not follow the code when it moves. A new failure
// site gets a new entry here; an entry is never renumbered.
//
// The file is long on purpose: one list of every site of the layer and one
// table of their units and lines in the same order (kSourceSites is indexed
// by Site, and the check at the end makes both the same length); cut by
// folder, the order of the two would no longer be checked.
#pragma once

#include <cstddef>

namespace veva {

struct SourceSite {
  // Points at one of the unit strings in error_sites_internal. Those are string literals with
  // static storage, so the pointer stays valid for the whole program, and a row never owns or
  // frees it. Many rows share one pointer; for example, every kMemory row points at the same text.
  // The text is printed exactly as written. Most units have no extension, and the header units end
  // in ".h".
  const char* file;
  // The number printed after "line". It is a fixed part of the message text, not a position that
  // follows the code, so edits to the named unit leave it unchanged. Two distinct sites may sit on
  // neighbouring lines of one unit (kNwlDmaInstanceRange 86 and kNwlDmaInstanceTaken 87). Each
  // still has its own enumerator, so scripts can tell the messages apart.
  int line;
};

// Lists every failure site of the layer, as a scoped enumeration with int as its underlying type.
// No enumerator has an explicit value, so each one takes its position counted from zero, starting
// with kDriverSwBuildVersion at 0. The group comments between members add nothing to the count.
// That position is the index into kSourceSites, which is why both lists must stay in the same
// order. kCount comes last, so its value is the number of sites before it; it is not a site
// itself.
enum class Site : int {
  // Public functions: driver check, selection, masks.
  kDriverSwBuildVersion,
  kDriverSwModeVersion,
  kDriverPoolDirMissing,
  kDriverVersionFileMissing,
  kDriverVersionUndecodable,
  kDriverVersionMismatch,
  kBoardInstanceMask,
  // Board detection.
  kBoardInfoLegacyDriver,
  kPciScanBoard,
  kDetectNoBoard,
  kDetectPlatformText,
  // AFU, image and card-memory tables.
  kRegisterAfuEngineType,
  kRegisterBitstreamImageId,
  kAfuNameId,
  kAfuHwFlagsId,
  kImageNameId,
  kImageLocationId,
  kBoardMemoryMinimum,
  kBoardMemorySpan,
  kBoardMemoryNoBoard,
  // Image information.
  kVersionForImageBoard,
  kClustersInfoBoard,
  kStreamsInfoBoard,
  kPrintBitstreamInfoBoard,
  // Version table.
  kReleaseBoardType,
  kVersionBoardType,
  kBaseVersionBoardType,
  kDiagVersionBoardType,
  kDnaMapperVersionBoardType,
  kRnaMapperVersionBoardType,
  kHmmVersionBoardType,
  kZipVersionBoardType,
  kKpzVersionBoardType,
  // Platform paths.
  kPlatformRoot,
  // Connections, queues and memory pools.
  kMemTakeFront,
  kPhyLookupBid,
  kPhyLookupMid,
  kPhyLookupValid,
  kPoolPAForValid,
  kPoolVAForBid,
  kPoolVAForMid,
  kMemAlignStartShort,
  kMemAlignStartZero,
  kPhyConfigureEmpty,
  kPhyConfigureInUse,
  kPhyFreeCount,
  kPhyGetSize,
  kPhyNoBuffers,
  kPhyResetInUse,
  kPhyReturnBid,
  kPhyReturnNBid,
  kPhyReturnNWrongPool,
  kPhyReturnNotLent,
  kPhyReturnWrongPool,
  kPhySizeMismatch,
  kPoolAlignZero,
  kPoolConfigureInUse,
  kPoolFillAligned,
  kPoolFillSize,
  kPoolFreeAllocated,
  kPoolFreeBid,
  kPoolFreeCount,
  kPoolGetSize,
  kPoolNoBuffers,
  kPoolResetInUse,
  kPoolReturnBid,
  kPoolReturnNotAllocated,
  kPoolReturnWrongQueue,
  kPoolSlotAligned,
  kPoolTooManyReturned,
  // The three kNamedList rows (31, 44, 57) sit between the kMemory and kConnection rows. The unit
  // changes in mid-group with no marker in the enumeration.
  kNamedListDuplicate,
  kNamedListGetName,
  kNamedListOutOfBounds,
  // The kConnection rows start here and run through kMcTxAllocation, so the many kMc sites print
  // the kConnection unit. The kMcQueue sites further down print kQueuePoc instead, because a
  // similar name prefix does not decide the unit.
  kConnAfuWaitNoBoard,
  kConnConfigGraph,
  kConnConfigHmm,
  kConnGetBoardIndex,
  kConnGetDriverNoBoard,
  kConnPollHw,
  kConnReadGraphDump,
  kConnRxBufferPoolId,
  kConnUseRxQueue,
  kConnVstreamNoBoard,
  kMcAddInUse,
  kMcAddInvalid,
  kMcAddLastIds,
  kMcAddNull,
  kMcAddPoolTwice,
  kMcAddQueues,
  kMcAddTwice,
  kMcAfuWait,
  kMcConfigLoopback,
  kMcConfigTestMode,
  kMcDetachAll,
  kMcDoAttach,
  kMcDoDetach,
  kMcFlushNoBuffer,
  kMcGetBoard,
  kMcGetDriver,
  kMcJobNotFound,
  kMcNoQueues,
  kMcReturnSendBuffer,
  kMcRxIndex,
  kMcRxNoMember,
  kMcRxPoolMemberNull,
  kMcRxPoolNotFound,
  kMcSelectNoMember,
  kMcSendAfterEof,
  kMcSendFailed,
  kMcSendMemberNull,
  kMcSendNullData,
  kMcSendTooLong,
  kMcSignal,
  kMcStopAfterNextSend,
  kMcTooManyJobs,
  kMcTxAllocation,
  kQueueConfigureInUse,
  kQueueConnection,
  kQueueDescriptorsBuffers,
  kQueueDestroyInUse,
  kQueueNoQcbRoom,
  kQueueNoRingRoom,
  kQueueResetInUse,
  // The kMcQueue sites begin the kQueuePoc rows, even though their names resemble the kConnection
  // sites above. Only the table row settles which unit a message names.
  kMcQueueAllocation,
  kMcQueueConfigured,
  kMcQueueDescriptors,
  kMcQueueFull,
  kMcQueueInvalidBuffer,
  kPocDoReceiveBuffer,
  kPocDoReceiveSize,
  kPocDoSendBuffer,
  kPocDoSendSize,
  kPocLoopbackParameter,
  kPocNoDescriptors,
  kPocReceiveAfu,
  kPocRouteInUse,
  kPocSendAfu,
  kPocSendSize,
  // The four kInMemory rows and then the two kToken rows close this group.
  kInMemNoBoard,
  kInMemNoRecvQueue,
  kInMemNoSendQueue,
  kInMemRedirectSet,
  kTokNoRecycler,
  // Last site with a kToken row. A site added between two existing ones moves every later
  // enumerator up by one, so its row must go in at the same position in kSourceSites. If the row
  // is added anywhere else, the length check still passes, but every message between the two
  // insertion points names its neighbour's line.
  kTokWraparound,
  // NWL packet iterator, engine models and the software packet-DMA driver.
  kIterEngineType,
  kIterJobId,
  kIterMultiplier,
  kCompInit,
  kCompClose,
  kCompDeflate,
  kCompInputLeft,
  kCompRecycle,
  kDecompOpen,
  kDecompInit,
  kDecompNeedDict,
  kDecompDataError,
  kDecompMemError,
  kDecompNoProgress,
  kDecompTruncated,
  kDecompRecycle,
  // The eleven kMockDriver rows start here and end with kMockDoMemLength at 766.
  kMockOpenFile,
  kMockFileType,
  kMockShortFile,
  kMockMemoryType,
  kMockMemoryLength,
  kMockConsumerTwice,
  kMockStreamRange,
  kMockNoSuchConsumer,
  kMockReadBeyond,
  kMockAllocation,
  kMockDoMemLength,
  // Packet-DMA wrapper and register manager of the NWL card.
  kNwlDmaInstanceRange,
  kNwlDmaInstanceTaken,
  kNwlDmaResetStreams,
  kNwlDmaNotLoaded,
  kNwlDmaConnect,
  kNwlDmaVersion,
  kNwlDmaNoAddrMode,
  kNwlDmaNoC2S,
  kNwlDmaNoS2C,
  kNwlDmaDisconnect,
  kNwlDmaSetupAddr,
  kNwlDmaNullBuffer,
  kNwlDmaPoolSize,
  kNwlDmaSetupFifo,
  kNwlDmaShutdown,
  kNwlDmaWriteAlign,
  kNwlDmaWrite,
  kNwlDmaReadAlign,
  kNwlDmaRead,
  kNwlDmaReceive,
  kNwlDmaReceiveOffset,
  kNwlDmaBadStateFirst,
  kNwlDmaZeroBytes,
  kNwlDmaBadStatus,
  kNwlDmaSend,
  kNwlDmaReturnToken,
  kNwlDmaWriteBar,
  kNwlDmaStreamEnableWrite,
  kNwlDmaReadBar,
  kNwlDmaResetEngine,
  kNwlDmaMapperPacketSize,
  kNwlDmaMapperSend,
  // The kRegMgr sites start the kRegisterMgr rows (53 to 834). The same unit comes back for
  // kRegMgrMemoryMask and kRegMgrCpldWrite in the next group, and for kRegMgrMapConfigOpen and
  // kRegMgrMapConfigLength in the NWL board configuration group. One unit's sites can therefore be
  // spread over several groups.
  kRegMgrPacketSizeHigh,
  kRegMgrPacketSizeLow,
  kRegMgrDescriptorsHigh,
  kRegMgrDescriptorsLow,
  kRegMgrEnableStreaming,
  kRegMgrStopStream,
  kRegMgrStreamCaps,
  kRegMgrIndirectError,
  // NWL I2C master, card memory set-up, CPLD and identity.
  kI2cDrvReadBuffer,
  kI2cDrvMaxBytes,
  kI2cDrvReadValue,
  kRegMgrMemoryMask,
  kRegMgrCpldWrite,
  // These three kNwlEEProm sites and the four sites after them take kNwlBoard rows (1222 to 1724).
  // The same unit is used again much later, for the NWL board groups near the end.
  kNwlEEPromSize,
  kNwlEEPromWrite,
  kNwlEEPromRead,
  kNwlI2cRead,
  kNwlCpldVersion,
  kNwlCpldRead,
  kNwlPciResetLink,
  kSendStreamId,
  kSendStreamBufferSize,
  kSendStreamHwBuffers,
  kSendStreamNoEnd,
  kSenderMapperStream,
  kSenderDecompStream,
  kSenderHmmStream,
  kSenderInflight,
  kSenderNoCredits,
  kReceiverAllocate,
  kReceiverMaxTokens,
  kPollerAlreadyEnabled,
  kPollerCount,
  kPollerDeregisterId,
  kPollerEnableId,
  kPollerInstanceMismatch,
  kPollerNoThread,
  kPollerRegisterId,
  kStatsConnection,
  kStatsRxTimeout,
  kStatsStarted,
  kPktFindMissing,
  kPktUpdateMissing,
  // The kAxi2 sites take kQueueAxi2 rows, whose unit text lies under src/host/veva/veva_axi. The
  // unit text can name any folder; it is printed as written.
  kAxi2Connection,
  kAxi2DescMem,
  kAxi2PhyPool,
  kAxi2RecvTooLong,
  kAxi2RouteAfu,
  kAxi2SendSize,
  kAxi2SendTooLong,
  kAxi2Swqcb,
  kAxi2TxTooSmall,
  // Inter-process registry, board system mutexes and locks.
  kShmemDuplicateClient,
  kShmemBoardId,
  kShmemUsableBoardId,
  kShmemVstream,
  kShmemReserveClient,
  kShmemBufferBoard,
  kShmemBufferIndex,
  kShmemBufferClient,
  kShmemBufferOwner,
  kShmemAfuBoard,
  kBoardSyslock,
  kBoardSystemMutex,
  kBoardLockNoSelection,
  kBoardLockUsedBoards,
  kBoardLockRelease,
  kBoardLockClear,
  kFpgaLockInstance,
  kFpgaLockName,
  // DMA buffer pools and the VFIO driver.
  kDmaInstanceHandle,
  kDmaInstanceIndex,
  kDmaNotXrt,
  kDmaBufCount,
  kDmaBufSize,
  kDmaBufSizePage,
  kDmaNoBuffer,
  kDmaBufInfo,
  kDmaInvalidBuffer,
  kDmaMmapBuffer,
  kDmaBoProperties,
  kDmaBoMap,
  kDmaFreeNotAllocated,
  kDmaDeinitInUse,
  kHpNoMount,
  kHpPremapped,
  kHpInfoOpen,
  kHpParseLine,
  kHpPageSize,
  kHpTooFewPages,
  kHpPageOpen,
  kHpPageLock,
  kHpMmap,
  kHpMmapFixed,
  kHpWindow,
  kHpSizeUnknown,
  // The eleven kVfio rows start at 31 and step through 161, in enumeration order.
  kVfioMapDevice,
  kVfioMapSizes,
  kVfioUnmapDevice,
  kVfioUnmapSizes,
  kVfioDeviceName,
  kVfioDeviceFd,
  kVfioInfoFd,
  kVfioConfigFd,
  kVfioConfigRegions,
  kVfioBadState,
  kVfioMasterRegions,
  // Board base, board manager and the layer entry points.
  kBoardBadTypeInId,
  kBoardNoDriver,
  kBoardMakeIdType,
  kBoardAttachAfuId,
  kBoardAttachNoBoard,
  kBoardAttachAfuNotLoaded,
  kBoardAttachStreamHeld,
  kBoardDetachNull,
  kBoardDoDetachNull,
  kBoardMoreClosed,
  kBoardNoStream,
  kBoardInvalidStream,
  kBoardStreamAllocated,
  kBoardStreamNotAllocated,
  kBoardFeature,
  kBoardAfuInUse,
  kBoardNoDriverStreams,
  kBoardSensor,
  kBoardRegsNull,
  kBoardNoPermission,
  kBoardNotSupported,
  kBoardPublicBitstream,
  kBoardNotRecognized,
  // The kIntf rows here (1412 to 1700) reuse the unit of the very first group. Any number of rows,
  // anywhere in the table, can use the same unit constant.
  kInitTooManyUsers,
  kNoBoardSelected,
  kResetWorker,
  kPrOutsideSelection,
  kPrRegistry,
  kRescanNoBoard,
  // Send buffers that belong to the streaming pipeline.
  kPipelineBufferBufid,
  kPipelineBufferManager,
  kPipelineBufferBuf,
  kPipelineBufferId,
  // The AXI connection.
  kAxiNoDmaPool,
  kAxiRegisterBoard,
  kAxiRegisterStream,
  kAxiAllocateTooLarge,
  kAxiPoolDepleted,
  kAxiQueueTimeout,
  kAxiIdescCapacity,
  kAxiOdescCapacity,
  kAxiObuffCapacity,
  kAxiTmpArray,
  kAxiBufferConfig,
  kAxiAttachFlush,
  kAxiAfuNotSupported,
  kAxiDetachFlush,
  kAxiSendQueueNotEmpty,
  kAxiSendQueueInUse,
  kAxiRecvQueueNotEmpty,
  kAxiRecvQueueInUse,
  kAxiNoSendQueue,
  kAxiNoRecvQueue,
  kAxiSyncToDevice,
  kAxiSyncFromDevice,
  kAxiCallNotAllowed,
  kAxiLoopbackAfu,
  kAxiBadState,
  kAxiFreeIdesc,
  kAxiNotHmm,
  kAxiHmmEngineId,
  kAxiNotGraph,
  kAxiGraphSize,
  kAxiGraphOffsets,
  kAxiGraphEngineId,
  kAxiGraphArch2,
  kAxiHmmTables,
  // The AXI card board.
  kOaxInstances,
  kOaxInitFailed,
  kOaxInvalidMode,
  kOaxSyspath,
  kOaxBarSize,
  kOaxOpen,
  kOaxMap,
  kOaxBarReadPci,
  kOaxBarReadBar,
  kOaxBarRead64Pci,
  kOaxBarRead64Bar,
  kOaxBarWritePci,
  kOaxBarWriteBar,
  kOaxBarWrite64Pci,
  kOaxBarWrite64Bar,
  kOaxIndirectReadPci,
  kOaxIndirectRead64Pci,
  kOaxIndirectWritePci,
  kOaxIndirectWrite64Pci,
  kOaxConfigRead,
  kOaxConfigRead64,
  kOaxConfigWrite,
  kOaxConfigWrite64,
  kOaxIndirectTimeout,
  kOaxIndirectError,
  kOaxC2SPacketSize,
  kOaxC2SNumDescriptors,
  kOaxRouteClear,
  kOaxRouteClearOne,
  kOaxFlushAll,
  kOaxLoopbackStream,
  kOaxLoopbackOld,
  kOaxSendConfigPacket,
  kOaxSendConfigNoStream,
  kOaxSendConfigAttach,
  kOaxSendConfigVstream,
  kOaxSendConfigRead,
  kOaxSendConfigSend,
  kOaxSendConfigTimeout,
  kOaxSendConfigEmpty,
  // The boot, bit-file and engine sites below all take kOsprelAxiBoard rows, at lines from 413 to
  // 5266, in no particular order.
  kOaxPrFeature,
  kOaxPrCrcFeature,
  kOaxBootBackupFeature,
  kOaxBootDefaultFeature,
  kOaxEngineCount,
  kOaxBitFileMissing,
  kOaxBitFileFailed,
  kOaxConfigErrorUnrecoverable,
  kOaxBitFileUnsafe,
  kOaxBitFileRead,
  kOaxVersionFormat,
  kOaxAfuInUse,
  kOaxEngineTypeDetect,
  kOaxClassicStreams,
  kOaxClusterCaps,
  kOaxClusterEngines,
  kOaxClusterId,
  // The site just before this one and this site are the only two kOsprelAxiBoardHeader rows. All
  // other sites of the group print the unit without ".h".
  kOaxEngineId,
  kOaxRouteToEngineOld,
  kOaxRouteToEngineType,
  kOaxRouteOneOld,
  kOaxRouteOneType,
  kOaxRouteMaskType,
  kOaxRouteTwice,
  kOaxLoadImageFeature,
  kOaxPrologFeature,
  kOaxStreamStatsStream,
  kOaxStreamStatsMult,
  kOaxDumpStreamAfus,
  kOaxFactor,
  kOaxNoHmmCluster,
  kOaxLoopbackStats,
  // I2C bus, identity EEPROM, CPLD and boot image of the AXI card.
  kOaxI2cReadBuffer,
  kOaxI2cMaxBytes,
  kOaxI2cReadValue,
  kOaxI2cFeature,
  kOaxEEPromRead,
  kOaxEEPromWrite,
  kOaxCpldVersion,
  kOaxCpldRead,
  kOaxBootGetImage,
  kOaxBootSelect,
  kOaxBootSelectWrite,
  kOaxPciResetLink,
  // Temperature sensor and hardware monitor of the AXI card.
  kOaxSensorReadFeature,
  kOaxSensorReadNumber,
  kOaxSensorReadSetFeature,
  kOaxSensorReadSetNumber,
  kOaxHwMonitorEnable,
  kOaxHwMonitorClear,
  // Card memory, its writer threads and the memory tester.
  kOaxMemModuleFeature,
  kOaxMemInitFeature,
  kOaxMemInitOpen,
  kOaxMemNoStream,
  kOaxMemAttach,
  kOaxMemSizeFeature,
  kOaxMemControllerFeature,
  kOaxMemMask,
  kOaxMemCalibration,
  kOaxMemcCount,
  kOaxMemReadFeature,
  kOaxMemReadConn,
  kOaxMemRange,
  kOaxMemReadSend,
  kOaxMemReadAck,
  kOaxMemWriteFeature,
  kOaxMemWriteConn,
  kOaxMemWriteCommand,
  kOaxMemWriteAck,
  kOaxMemMtFeature,
  kOaxMemMtConn,
  kOaxMtTxBuffer,
  kOaxMtWriteCommand,
  kOaxMtWriteAck,
  kOaxMtAckId,
  kOaxMemSelfTestFeature,
  kOaxMemCloseFeature,
  kMemTesterNoBoard,
  kMemTesterNoMemory,
  kMemTesterAddressBits,
  kMemTesterBankMin,
  kMemTesterBankMax,
  kMemTesterRead,
  kMemTesterWrite,
  kMemTesterDumpFile,
  kBarTypeName,
  kVintrakNoBoard,
  kVintrakStream,
  kVintrakRegister,
  // The kSmw and kHmm sites and kStatsFileOpen all take kVintrak rows. That unit covers every site
  // from kVintrakNoBoard to kStatsFileOpen, with lines from 88 to 742.
  kSmwInvalidResult,
  kSmwCutResult,
  kSmwOpcodeSingle,
  kSmwOpcodeFirst,
  kSmwOpcodeSecond,
  kSmwBase,
  kSmwBaseTail,
  kHmmNumEngines,
  kHmmFileNotHmm,
  kStatsFileOpen,
  // Four kFlashProgrammer rows (104, 112, 140, 190) are followed by three kMcsReader rows (40, 72,
  // 118).
  kFlashNotAligned,
  kFlashBlockCount,
  kFlashBusy,
  kFlashStatusTimeout,
  kMcsOpen,
  kMcsLine,
  kMcsDump,
  kXilinxNoBoard,
  kXspiRegisterBytes,
  // Board manager refusals.
  kBoardManagerInUse,
  // NWL connection.
  kNwlConnAfuId,
  kNwlConnSender,
  kNwlConnPool,
  kNwlConnDetachPair,
  kNwlConnGetSendBufferPool,
  kNwlConnSendNoWait,
  kNwlConnSendAfu,
  kNwlConnStatusPool,
  kNwlConnEndOfRx,
  kNwlConnReceiveNoWait,
  kNwlConnReceiveAfu,
  kNwlConnStopReceiver,
  kNwlConnLoopbackAfu,
  kNwlConnDetachAbandoned,
  // NWL board.
  kNwlBoardInstances,
  kNwlBoardMode,
  kNwlBoardPciBarRead,
  kNwlBoardPciBarRead64,
  kNwlBoardPciBarWrite,
  kNwlBoardPciBarWrite64,
  kNwlBoardPciIndirectRead,
  kNwlBoardPciIndirectRead64,
  kNwlBoardPciIndirectWrite,
  kNwlBoardPciIndirectWrite64,
  // NWL board configuration and card memory.
  kNwlBoardMemGetSize,
  kNwlBoardMemModuleSize,
  kNwlBoardMemInit,
  kNwlBoardMemRead,
  kNwlBoardMemWrite,
  kNwlBoardMemClose,
  kNwlBoardBufferMemSize,
  kNwlBoardDetectInUse,
  kNwlBoardNumEngines,
  kRegMgrMapConfigOpen,
  kRegMgrMapConfigLength,
  // NWL board sensor and monitor.
  kNwlSensorEnableFeature,
  kNwlSensorEnableNumber,
  kNwlSensorDisableFeature,
  kNwlSensorDisableNumber,
  kNwlSensorReadFeature,
  kNwlSensorReadNumber,
  kNwlSensorReadSetFeature,
  kNwlSensorReadSetNumber,
  kNwlMonitorEnable,
  kNwlMonitorCheck,
  kNwlMonitorClear,
  kNwlMonitorDisable,
  kNwlPrPrologFeature,
  kNwlPrCrcErrorFeature,
  // NWL board image loading.
  kNwlPrLoadImageFeature,
  kNwlPrLoadImageId,
  kNwlPrLoadFileFeature,
  kNwlPrBitFileUnsafe,
  kNwlPrConfigErrorUnrecoverable,
  kNwlPrBlackBoxCount,
  kNwlPrBlackBoxMissing,
  kNwlPrBlackBoxFailed,
  kNwlPrDnaCount,
  kNwlPrDnaMissing,
  kNwlPrDnaFailed,
  kNwlPrRnaCount,
  kNwlPrRnaMissing,
  kNwlPrRnaFailed,
  kNwlPrHmmCount,
  kNwlPrHmmMissing,
  kNwlPrHmmFailed,
  // Cloud FPGA mailbox client, cloud instance boards.
  kAwsFpgaImageTooLong,
  kAwsFpgaUnlock,
  kAwsInstances,
  kAwsInitFailed,
  kAwsMgmtMissing,
  kAwsSetSerial,
  kAwsMemSizeFeature,
  kAwsModuleSizeFeature,
  kAwsMemInitFeature,
  kAwsMemMask,
  kAwsIndirect64Pci,
  kAwsFlashParam,
  kAwsFlashProgram,
  kAwsFlashValidate,
  kAwsFlashClose,
  kAwsLoadImageFeature,
  kAwsLoadIdFeature,
  kAwsPrologFeature,
  kAwsPrologFailed,
  kAwsCrcFeature,
  kAwsCrcApi,
  // The kAli sites repeat the kAws pattern: kAlibabaBoard rows for most sites, and
  // kAlibabaBoardHeader rows (126, 132, 138, 143) for the four flash sites.
  kAliInstances,
  kAliInitFailed,
  kAliSetSerial,
  kAliMemSizeFeature,
  kAliModuleSizeFeature,
  kAliShellVersion,
  kAliFlashParam,
  kAliFlashProgram,
  kAliFlashValidate,
  kAliFlashClose,
  kAliPrologFeature,
  kAliPrologFailed,
  kAliLoadImageFeature,
  kAliLoadIdFeature,
  kAliCrcFeature,
  kAliCrcApi,
  // The Xilinx card board and its card-management client.
  kXlxInstances,
  kXlxInitFailed,
  kXlxPciDevice,
  kXlxIndirect64Pci,
  kXlxPciConfigMissing,
  kXlxPciConfigReadBack,
  kXlxDeviceRead,
  kXlxDeviceRead64,
  kXlxDeviceWrite,
  kXlxDeviceWrite64,
  kXlxI2cWriteReg,
  kXlxI2cReadReg,
  kXlxDebugDumpMisc,
  kXlxPrPrologFeature,
  kXlxPrLoadIdFeature,
  kXlxPrLoadPathFeature,
  kXlxPrCrcFeature,
  kXlxIcapBusy,
  kXlxMemSizeFeature,
  kXlxModuleSizeFeature,
  kXlxMemSizeUnknown,
  kXlxCalibrationCount,
  kXlxEepromSizeFeature,
  kXlxEepromReadFeature,
  kXlxEepromWriteFeature,
  kXlxSensorEnableFeature,
  kXlxSensorDisableFeature,
  kXlxSensorReadFeature,
  kXlxSensorReadSetFeature,
  kXlxSensorEnableNumber,
  kXlxSensorDisableNumber,
  kXlxSensorReadNumber,
  kXlxSensorReadSetNumber,
  kXlxHwMonitorEnableFeature,
  kXlxHwMonitorDisableFeature,
  kXlxHwMonitorClearFeature,
  kXlxHwMonitorCheckFeature,
  kXlxSerialUnreadable,
  kXlxSerialInvalid,
  kXlxProductUnreadable,
  kXlxProductInvalid,
  kXlxRevUnreadable,
  kXlxRevInvalid,
  kXlxBootGetFeature,
  kXlxBootSelectFeature,
  kXlxBootBackupFeature,
  kXlxBootDefaultFeature,
  kXlxFlashConfigFeature,
  kXlxFlashProgramFeature,
  kXlxFlashValidateFeature,
  kXlxGoldenType,
  kXlxTimerStart,
  kXlxTimerRescan,
  // The three kCms sites close the Xilinx group with kXilinxBoard rows at 848, 860 and 872. The
  // row sets the unit, whatever the name prefix.
  kCmsNullBoard,
  kCmsNullBuffer,
  kCmsAllocation,
  // Runtime-driven board.
  kXrtNoDevice,
  kXrtOpenDevice,
  kXrtCmdFile,
  kXrtSetSerial,
  kXrtSensorFeature,
  kXrtSensorNumber,
  kXrtSyncProperties,
  kXrtPciFeature,
  kXrtIndirectError,
  kXrtIndirectTimeout,
  kXrtClusterId,
  kXrtEngineId,
  kXrtNotImplemented,
  kXrtPrFeature,
  kXrtImageUnsafe,
  kXrtFlushFailed,
  kXrtLoopbackStream,
  kXrtMemcTimeout,
  kXrtMemcCount,
  kXrtEngineType,
  kXrtAfuInUse,
  kXrtVersionFormat,
  kXrtRouteOverlap,
  kXrtCallNotSupported,
  kXrtClusterRange,
  kXrtMemFeature,
  kXrtMemOpen,
  kXrtMemNoStream,
  kXrtMemAttach,
  kXrtMemNotOpen,
  kXrtMemWriteCommand,
  kXrtMemWriteAck,
  kXrtMemReadSend,
  kXrtMemReadAck,
  kXrtMemMask,
  kXrtStatsStream,
  kXrtNoHmm,
  kXrtSendConfigPacket,
  kXrtSendConfigNoStream,
  kXrtSendConfigAttach,
  kXrtSendConfigVstream,
  kXrtSendConfigRead,
  kXrtSendConfigSend,
  kXrtSendConfigTimeout,
  // The last real site, index kCount - 1, paired with the last table row {kXrtBoard, 1340}. A site
  // appended after it, just before kCount, needs its row appended at the end of kSourceSites. That
  // is the only place a new site can go without moving any existing index.
  kXrtSendConfigEmpty,
  // Not a site. Its value is one past the last index, which makes it the number of sites (730
  // here) and the length that the static_assert requires of kSourceSites. Passing kCount to
  // SourceOf would index past the end of the table.
  kCount
};

namespace error_sites_internal {
// Holds one constant per unit text, shared by every row that names that unit. Because each is
// inline constexpr, it is a single object across all translation units that include this header.
// Changing a text here changes every message of that unit at once, which goes against the
// fixed-text rule in the file comment.
inline constexpr const char* kIntf = "src/host/veva/veva_intf";
inline constexpr const char* kVersion = "src/host/veva/veva_version";
inline constexpr const char* kPaths = "src/host/veva/public/platform_paths";
// Differs from kMemory below only by "public/". Each row picks one of the two, and that choice is
// all that separates messages printing the same line, such as 31.
inline constexpr const char* kMemoryPublic = "src/host/veva/public/veva_memory";
inline constexpr const char* kMemory = "src/host/veva/veva_memory";
inline constexpr const char* kNamedList = "src/host/veva/public/veva_namedlist";
inline constexpr const char* kConnection = "src/host/veva/veva_connection";
inline constexpr const char* kQueue = "src/host/veva/veva_queue";
inline constexpr const char* kQueuePoc = "src/host/veva/veva_queue_poc";
inline constexpr const char* kInMemory = "src/host/veva/veva_connection_inmemory";
inline constexpr const char* kToken = "src/host/veva/public/refcounted_token";
inline constexpr const char* kPacketIter = "src/host/veva/nwl/packet_iter";
inline constexpr const char* kCompressionModel = "src/host/veva/nwl/compression_model";
inline constexpr const char* kDecompressionModel = "src/host/veva/nwl/decompression_model";
inline constexpr const char* kMockDriver = "src/host/veva/nwl/mock_dma_driver";
inline constexpr const char* kNwlDma = "src/host/veva/nwl/dma";
inline constexpr const char* kRegisterMgr = "src/host/veva/nwl/register_mgr";
inline constexpr const char* kI2cDriver = "src/host/veva/nwl/i2c_driver";
inline constexpr const char* kSendStream = "src/host/veva/nwl/dma_send_stream";
inline constexpr const char* kSender = "src/host/veva/nwl/dma_sender";
inline constexpr const char* kReceiver = "src/host/veva/nwl/dma_receiver";
inline constexpr const char* kPoller = "src/host/veva/veva_poller";
inline constexpr const char* kStats = "src/host/veva/veva_connection_stats";
inline constexpr const char* kPacketSettings = "src/host/veva/packet_settings";
inline constexpr const char* kQueueAxi2 = "src/host/veva/veva_axi/veva_queue_axi2";
inline constexpr const char* kShmem = "src/host/veva/veva_shmem";
inline constexpr const char* kBoard = "src/host/veva/veva_board";
inline constexpr const char* kBoardLock = "src/host/veva/veva_board_lock";
inline constexpr const char* kFpgaLock = "src/host/veva/veva_fpga_lock";
inline constexpr const char* kDmaPool = "src/host/veva/veva_dmapool";
inline constexpr const char* kVfio = "src/host/veva/veva_vfio";
// The public counterpart of kBoard. kBoardNotSupported and kBoardPublicBitstream use this one;
// every other board-base site uses kBoard.
inline constexpr const char* kBoardPublic = "src/host/veva/public/veva_board";
inline constexpr const char* kBoardManager = "src/host/veva/veva_boardmanager";
inline constexpr const char* kPipelineBuffer = "src/host/veva/public/veva_pipeline_buffer";
inline constexpr const char* kConnectionAxi = "src/host/veva/veva_axi/veva_connection_axi";
inline constexpr const char* kOsprelAxiBoard = "src/host/veva/veva_axi/veva_osprelaxi_board";
inline constexpr const char* kMemTester = "src/host/veva/veva_axi/veva_memtester";
// A separate constant for the header of the AXI card board unit. Its text includes ".h", unlike
// kOsprelAxiBoard, so kOaxClusterId and kOaxEngineId print a different unit from their neighbours.
inline constexpr const char* kOsprelAxiBoardHeader = "src/host/veva/veva_axi/veva_osprelaxi_board.h";
inline constexpr const char* kBarRegister = "objtree_real/host/veva/veva_ipdriver/bar_register";
inline constexpr const char* kVintrak = "src/host/veva/veva_ipdriver/veva_ipdriver_vintrak";
// The flash programmer, MCS reader and Xilinx flasher units: seven, three and two sites
// respectively.
inline constexpr const char* kFlashProgrammer = "src/host/veva/flash_programmer";
inline constexpr const char* kMcsReader = "src/host/veva/veva_mcs_reader";
inline constexpr const char* kXilinxFlasher = "src/host/veva/veva_xilinx_flasher";
inline constexpr const char* kNwlConnection = "src/host/veva/veva_osprelnwl/veva_osprelnwl_connection";
inline constexpr const char* kNwlBoard = "src/host/veva/veva_osprelnwl/veva_osprelnwl_board";
inline constexpr const char* kAwsFpga = "src/host/veva/veva_axi/veva_aws_fpga";
inline constexpr const char* kAwsBoard = "src/host/veva/veva_axi/veva_aws_board";
// The two header constants of the cloud boards keep the ".h" suffix. Only the flash sites of those
// boards point at them.
inline constexpr const char* kAwsBoardHeader = "src/host/veva/veva_axi/veva_aws_board.h";
inline constexpr const char* kAlibabaBoard = "src/host/veva/veva_axi/veva_alibaba_board";
inline constexpr const char* kAlibabaBoardHeader = "src/host/veva/veva_axi/veva_alibaba_board.h";
inline constexpr const char* kXilinxBoard = "src/host/veva/veva_axi/veva_xilinx_board";
// The last unit constant, used only by the kXrt rows at the end of the table.
inline constexpr const char* kXrtBoard = "src/host/veva/veva_axi/veva_xrt_board";
}  // namespace error_sites_internal

// Indexed by Site, in the order of the enumeration.
inline constexpr SourceSite kSourceSites[] = {
    {error_sites_internal::kIntf, 247},   // kDriverSwBuildVersion
    {error_sites_internal::kIntf, 256},   // kDriverSwModeVersion
    {error_sites_internal::kIntf, 264},   // kDriverPoolDirMissing
    {error_sites_internal::kIntf, 271},   // kDriverVersionFileMissing
    {error_sites_internal::kIntf, 280},   // kDriverVersionUndecodable
    {error_sites_internal::kIntf, 294},   // kDriverVersionMismatch
    {error_sites_internal::kIntf, 318},   // kBoardInstanceMask
    {error_sites_internal::kIntf, 402},   // kBoardInfoLegacyDriver
    {error_sites_internal::kIntf, 471},   // kPciScanBoard
    {error_sites_internal::kIntf, 497},   // kDetectNoBoard
    {error_sites_internal::kIntf, 522},   // kDetectPlatformText
    {error_sites_internal::kIntf, 566},   // kRegisterAfuEngineType
    {error_sites_internal::kIntf, 598},   // kRegisterBitstreamImageId
    {error_sites_internal::kIntf, 612},   // kAfuNameId
    {error_sites_internal::kIntf, 619},   // kAfuHwFlagsId
    {error_sites_internal::kIntf, 626},   // kImageNameId
    {error_sites_internal::kIntf, 632},   // kImageLocationId
    {error_sites_internal::kIntf, 741},   // kBoardMemoryMinimum
    {error_sites_internal::kIntf, 729},   // kBoardMemorySpan
    {error_sites_internal::kIntf, 778},   // kBoardMemoryNoBoard
    {error_sites_internal::kIntf, 1183},  // kVersionForImageBoard
    {error_sites_internal::kIntf, 1237},  // kClustersInfoBoard
    {error_sites_internal::kIntf, 1262},  // kStreamsInfoBoard
    {error_sites_internal::kIntf, 1293},  // kPrintBitstreamInfoBoard
    {error_sites_internal::kVersion, 61},   // kReleaseBoardType
    {error_sites_internal::kVersion, 68},   // kVersionBoardType
    {error_sites_internal::kVersion, 77},   // kBaseVersionBoardType
    {error_sites_internal::kVersion, 86},   // kDiagVersionBoardType
    {error_sites_internal::kVersion, 95},   // kDnaMapperVersionBoardType
    {error_sites_internal::kVersion, 104},  // kRnaMapperVersionBoardType
    {error_sites_internal::kVersion, 113},  // kHmmVersionBoardType
    {error_sites_internal::kVersion, 122},  // kZipVersionBoardType
    {error_sites_internal::kVersion, 131},  // kKpzVersionBoardType
    {error_sites_internal::kPaths, 58},     // kPlatformRoot
    {error_sites_internal::kMemoryPublic, 31},  // kMemTakeFront
    {error_sites_internal::kMemoryPublic, 44},  // kPhyLookupBid
    {error_sites_internal::kMemoryPublic, 57},  // kPhyLookupMid
    {error_sites_internal::kMemoryPublic, 70},  // kPhyLookupValid
    {error_sites_internal::kMemoryPublic, 83},  // kPoolPAForValid
    {error_sites_internal::kMemoryPublic, 96},  // kPoolVAForBid
    {error_sites_internal::kMemoryPublic, 109},  // kPoolVAForMid
    {error_sites_internal::kMemory, 31},  // kMemAlignStartShort
    {error_sites_internal::kMemory, 44},  // kMemAlignStartZero
    {error_sites_internal::kMemory, 57},  // kPhyConfigureEmpty
    {error_sites_internal::kMemory, 70},  // kPhyConfigureInUse
    {error_sites_internal::kMemory, 83},  // kPhyFreeCount
    {error_sites_internal::kMemory, 96},  // kPhyGetSize
    {error_sites_internal::kMemory, 109},  // kPhyNoBuffers
    {error_sites_internal::kMemory, 122},  // kPhyResetInUse
    {error_sites_internal::kMemory, 135},  // kPhyReturnBid
    {error_sites_internal::kMemory, 148},  // kPhyReturnNBid
    {error_sites_internal::kMemory, 161},  // kPhyReturnNWrongPool
    {error_sites_internal::kMemory, 174},  // kPhyReturnNotLent
    {error_sites_internal::kMemory, 187},  // kPhyReturnWrongPool
    {error_sites_internal::kMemory, 200},  // kPhySizeMismatch
    {error_sites_internal::kMemory, 213},  // kPoolAlignZero
    {error_sites_internal::kMemory, 226},  // kPoolConfigureInUse
    {error_sites_internal::kMemory, 239},  // kPoolFillAligned
    {error_sites_internal::kMemory, 252},  // kPoolFillSize
    {error_sites_internal::kMemory, 265},  // kPoolFreeAllocated
    {error_sites_internal::kMemory, 278},  // kPoolFreeBid
    {error_sites_internal::kMemory, 291},  // kPoolFreeCount
    {error_sites_internal::kMemory, 304},  // kPoolGetSize
    {error_sites_internal::kMemory, 317},  // kPoolNoBuffers
    {error_sites_internal::kMemory, 330},  // kPoolResetInUse
    {error_sites_internal::kMemory, 343},  // kPoolReturnBid
    {error_sites_internal::kMemory, 356},  // kPoolReturnNotAllocated
    {error_sites_internal::kMemory, 369},  // kPoolReturnWrongQueue
    {error_sites_internal::kMemory, 382},  // kPoolSlotAligned
    {error_sites_internal::kMemory, 395},  // kPoolTooManyReturned
    {error_sites_internal::kNamedList, 31},  // kNamedListDuplicate
    {error_sites_internal::kNamedList, 44},  // kNamedListGetName
    {error_sites_internal::kNamedList, 57},  // kNamedListOutOfBounds
    {error_sites_internal::kConnection, 31},  // kConnAfuWaitNoBoard
    {error_sites_internal::kConnection, 44},  // kConnConfigGraph
    {error_sites_internal::kConnection, 57},  // kConnConfigHmm
    {error_sites_internal::kConnection, 70},  // kConnGetBoardIndex
    {error_sites_internal::kConnection, 83},  // kConnGetDriverNoBoard
    {error_sites_internal::kConnection, 96},  // kConnPollHw
    {error_sites_internal::kConnection, 109},  // kConnReadGraphDump
    {error_sites_internal::kConnection, 122},  // kConnRxBufferPoolId
    {error_sites_internal::kConnection, 135},  // kConnUseRxQueue
    {error_sites_internal::kConnection, 148},  // kConnVstreamNoBoard
    {error_sites_internal::kConnection, 161},  // kMcAddInUse
    {error_sites_internal::kConnection, 174},  // kMcAddInvalid
    {error_sites_internal::kConnection, 187},  // kMcAddLastIds
    {error_sites_internal::kConnection, 200},  // kMcAddNull
    {error_sites_internal::kConnection, 213},  // kMcAddPoolTwice
    {error_sites_internal::kConnection, 226},  // kMcAddQueues
    {error_sites_internal::kConnection, 239},  // kMcAddTwice
    {error_sites_internal::kConnection, 252},  // kMcAfuWait
    {error_sites_internal::kConnection, 265},  // kMcConfigLoopback
    {error_sites_internal::kConnection, 278},  // kMcConfigTestMode
    {error_sites_internal::kConnection, 291},  // kMcDetachAll
    {error_sites_internal::kConnection, 304},  // kMcDoAttach
    {error_sites_internal::kConnection, 317},  // kMcDoDetach
    {error_sites_internal::kConnection, 330},  // kMcFlushNoBuffer
    {error_sites_internal::kConnection, 343},  // kMcGetBoard
    {error_sites_internal::kConnection, 356},  // kMcGetDriver
    {error_sites_internal::kConnection, 369},  // kMcJobNotFound
    {error_sites_internal::kConnection, 382},  // kMcNoQueues
    {error_sites_internal::kConnection, 395},  // kMcReturnSendBuffer
    {error_sites_internal::kConnection, 408},  // kMcRxIndex
    {error_sites_internal::kConnection, 421},  // kMcRxNoMember
    {error_sites_internal::kConnection, 434},  // kMcRxPoolMemberNull
    {error_sites_internal::kConnection, 447},  // kMcRxPoolNotFound
    {error_sites_internal::kConnection, 460},  // kMcSelectNoMember
    {error_sites_internal::kConnection, 473},  // kMcSendAfterEof
    {error_sites_internal::kConnection, 486},  // kMcSendFailed
    {error_sites_internal::kConnection, 499},  // kMcSendMemberNull
    {error_sites_internal::kConnection, 512},  // kMcSendNullData
    {error_sites_internal::kConnection, 525},  // kMcSendTooLong
    {error_sites_internal::kConnection, 538},  // kMcSignal
    {error_sites_internal::kConnection, 551},  // kMcStopAfterNextSend
    {error_sites_internal::kConnection, 564},  // kMcTooManyJobs
    {error_sites_internal::kConnection, 577},  // kMcTxAllocation
    {error_sites_internal::kQueue, 31},  // kQueueConfigureInUse
    {error_sites_internal::kQueue, 44},  // kQueueConnection
    {error_sites_internal::kQueue, 57},  // kQueueDescriptorsBuffers
    {error_sites_internal::kQueue, 70},  // kQueueDestroyInUse
    {error_sites_internal::kQueue, 83},  // kQueueNoQcbRoom
    {error_sites_internal::kQueue, 96},  // kQueueNoRingRoom
    {error_sites_internal::kQueue, 109},  // kQueueResetInUse
    {error_sites_internal::kQueuePoc, 31},  // kMcQueueAllocation
    {error_sites_internal::kQueuePoc, 44},  // kMcQueueConfigured
    {error_sites_internal::kQueuePoc, 57},  // kMcQueueDescriptors
    {error_sites_internal::kQueuePoc, 70},  // kMcQueueFull
    {error_sites_internal::kQueuePoc, 83},  // kMcQueueInvalidBuffer
    {error_sites_internal::kQueuePoc, 96},  // kPocDoReceiveBuffer
    {error_sites_internal::kQueuePoc, 109},  // kPocDoReceiveSize
    {error_sites_internal::kQueuePoc, 122},  // kPocDoSendBuffer
    {error_sites_internal::kQueuePoc, 135},  // kPocDoSendSize
    {error_sites_internal::kQueuePoc, 148},  // kPocLoopbackParameter
    {error_sites_internal::kQueuePoc, 161},  // kPocNoDescriptors
    {error_sites_internal::kQueuePoc, 174},  // kPocReceiveAfu
    {error_sites_internal::kQueuePoc, 187},  // kPocRouteInUse
    {error_sites_internal::kQueuePoc, 200},  // kPocSendAfu
    {error_sites_internal::kQueuePoc, 213},  // kPocSendSize
    {error_sites_internal::kInMemory, 31},  // kInMemNoBoard
    {error_sites_internal::kInMemory, 44},  // kInMemNoRecvQueue
    {error_sites_internal::kInMemory, 57},  // kInMemNoSendQueue
    {error_sites_internal::kInMemory, 70},  // kInMemRedirectSet
    {error_sites_internal::kToken, 31},  // kTokNoRecycler
    {error_sites_internal::kToken, 44},  // kTokWraparound
    {error_sites_internal::kPacketIter, 70},           // kIterEngineType
    {error_sites_internal::kPacketIter, 92},           // kIterJobId
    {error_sites_internal::kPacketIter, 178},          // kIterMultiplier
    {error_sites_internal::kCompressionModel, 47},     // kCompInit
    {error_sites_internal::kCompressionModel, 56},     // kCompClose
    {error_sites_internal::kCompressionModel, 85},     // kCompDeflate
    {error_sites_internal::kCompressionModel, 97},     // kCompInputLeft
    {error_sites_internal::kCompressionModel, 134},    // kCompRecycle
    {error_sites_internal::kDecompressionModel, 60},   // kDecompOpen
    {error_sites_internal::kDecompressionModel, 71},   // kDecompInit
    {error_sites_internal::kDecompressionModel, 130},  // kDecompNeedDict
    {error_sites_internal::kDecompressionModel, 133},  // kDecompDataError
    {error_sites_internal::kDecompressionModel, 136},  // kDecompMemError
    {error_sites_internal::kDecompressionModel, 140},  // kDecompNoProgress
    {error_sites_internal::kDecompressionModel, 160},  // kDecompTruncated
    {error_sites_internal::kDecompressionModel, 225},  // kDecompRecycle
    {error_sites_internal::kMockDriver, 165},          // kMockOpenFile
    {error_sites_internal::kMockDriver, 188},          // kMockFileType
    {error_sites_internal::kMockDriver, 196},          // kMockShortFile
    {error_sites_internal::kMockDriver, 223},          // kMockMemoryType
    {error_sites_internal::kMockDriver, 226},          // kMockMemoryLength
    {error_sites_internal::kMockDriver, 581},          // kMockConsumerTwice
    {error_sites_internal::kMockDriver, 575},          // kMockStreamRange
    {error_sites_internal::kMockDriver, 600},          // kMockNoSuchConsumer
    {error_sites_internal::kMockDriver, 690},          // kMockReadBeyond
    {error_sites_internal::kMockDriver, 120},          // kMockAllocation
    {error_sites_internal::kMockDriver, 766},          // kMockDoMemLength
    {error_sites_internal::kNwlDma, 86},  // kNwlDmaInstanceRange
    {error_sites_internal::kNwlDma, 87},  // kNwlDmaInstanceTaken
    {error_sites_internal::kNwlDma, 146},  // kNwlDmaResetStreams
    {error_sites_internal::kNwlDma, 184},  // kNwlDmaNotLoaded
    {error_sites_internal::kNwlDma, 213},  // kNwlDmaConnect
    {error_sites_internal::kNwlDma, 219},  // kNwlDmaVersion
    {error_sites_internal::kNwlDma, 223},  // kNwlDmaNoAddrMode
    {error_sites_internal::kNwlDma, 227},  // kNwlDmaNoC2S
    {error_sites_internal::kNwlDma, 230},  // kNwlDmaNoS2C
    {error_sites_internal::kNwlDma, 256},  // kNwlDmaDisconnect
    {error_sites_internal::kNwlDma, 281},  // kNwlDmaSetupAddr
    {error_sites_internal::kNwlDma, 297},  // kNwlDmaNullBuffer
    {error_sites_internal::kNwlDma, 298},  // kNwlDmaPoolSize
    {error_sites_internal::kNwlDma, 323},  // kNwlDmaSetupFifo
    {error_sites_internal::kNwlDma, 338},  // kNwlDmaShutdown
    {error_sites_internal::kNwlDma, 354},  // kNwlDmaWriteAlign
    {error_sites_internal::kNwlDma, 400},  // kNwlDmaWrite
    {error_sites_internal::kNwlDma, 424},  // kNwlDmaReadAlign
    {error_sites_internal::kNwlDma, 473},  // kNwlDmaRead
    {error_sites_internal::kNwlDma, 549},  // kNwlDmaReceive
    {error_sites_internal::kNwlDma, 531},  // kNwlDmaReceiveOffset
    {error_sites_internal::kNwlDma, 580},  // kNwlDmaBadStateFirst
    {error_sites_internal::kNwlDma, 582},  // kNwlDmaZeroBytes
    {error_sites_internal::kNwlDma, 591},  // kNwlDmaBadStatus
    {error_sites_internal::kNwlDma, 690},  // kNwlDmaSend
    {error_sites_internal::kNwlDma, 721},  // kNwlDmaReturnToken
    {error_sites_internal::kNwlDma, 767},  // kNwlDmaWriteBar
    {error_sites_internal::kNwlDma, 776},  // kNwlDmaStreamEnableWrite
    {error_sites_internal::kNwlDma, 816},  // kNwlDmaReadBar
    {error_sites_internal::kNwlDma, 840},  // kNwlDmaResetEngine
    {error_sites_internal::kNwlDma, 878},  // kNwlDmaMapperPacketSize
    {error_sites_internal::kNwlDma, 927},  // kNwlDmaMapperSend
    {error_sites_internal::kRegisterMgr, 53},  // kRegMgrPacketSizeHigh
    {error_sites_internal::kRegisterMgr, 69},  // kRegMgrPacketSizeLow
    {error_sites_internal::kRegisterMgr, 79},  // kRegMgrDescriptorsHigh
    {error_sites_internal::kRegisterMgr, 95},  // kRegMgrDescriptorsLow
    {error_sites_internal::kRegisterMgr, 407},  // kRegMgrEnableStreaming
    {error_sites_internal::kRegisterMgr, 454},  // kRegMgrStopStream
    {error_sites_internal::kRegisterMgr, 756},  // kRegMgrStreamCaps
    {error_sites_internal::kRegisterMgr, 834},  // kRegMgrIndirectError
    {error_sites_internal::kI2cDriver, 317},  // kI2cDrvReadBuffer
    {error_sites_internal::kI2cDriver, 333},  // kI2cDrvMaxBytes
    {error_sites_internal::kI2cDriver, 344},  // kI2cDrvReadValue
    {error_sites_internal::kRegisterMgr, 130},  // kRegMgrMemoryMask
    {error_sites_internal::kRegisterMgr, 190},  // kRegMgrCpldWrite
    {error_sites_internal::kNwlBoard, 1222},  // kNwlEEPromSize
    {error_sites_internal::kNwlBoard, 1229},  // kNwlEEPromWrite
    {error_sites_internal::kNwlBoard, 1236},  // kNwlEEPromRead
    {error_sites_internal::kNwlBoard, 1540},  // kNwlI2cRead
    {error_sites_internal::kNwlBoard, 1586},  // kNwlCpldVersion
    {error_sites_internal::kNwlBoard, 1594},  // kNwlCpldRead
    {error_sites_internal::kNwlBoard, 1724},  // kNwlPciResetLink
    {error_sites_internal::kSendStream, 52},  // kSendStreamId
    {error_sites_internal::kSendStream, 53},  // kSendStreamBufferSize
    {error_sites_internal::kSendStream, 55},  // kSendStreamHwBuffers
    {error_sites_internal::kSendStream, 98},  // kSendStreamNoEnd
    {error_sites_internal::kSender, 126},  // kSenderMapperStream
    {error_sites_internal::kSender, 128},  // kSenderDecompStream
    {error_sites_internal::kSender, 130},  // kSenderHmmStream
    {error_sites_internal::kSender, 297},  // kSenderInflight
    {error_sites_internal::kSender, 320},  // kSenderNoCredits
    {error_sites_internal::kReceiver, 79},  // kReceiverAllocate
    {error_sites_internal::kReceiver, 91},  // kReceiverMaxTokens
    {error_sites_internal::kPoller, 31},  // kPollerAlreadyEnabled
    {error_sites_internal::kPoller, 44},  // kPollerCount
    {error_sites_internal::kPoller, 57},  // kPollerDeregisterId
    {error_sites_internal::kPoller, 70},  // kPollerEnableId
    {error_sites_internal::kPoller, 83},  // kPollerInstanceMismatch
    {error_sites_internal::kPoller, 96},  // kPollerNoThread
    {error_sites_internal::kPoller, 109},  // kPollerRegisterId
    {error_sites_internal::kStats, 31},  // kStatsConnection
    {error_sites_internal::kStats, 44},  // kStatsRxTimeout
    {error_sites_internal::kStats, 57},  // kStatsStarted
    {error_sites_internal::kPacketSettings, 31},  // kPktFindMissing
    {error_sites_internal::kPacketSettings, 44},  // kPktUpdateMissing
    {error_sites_internal::kQueueAxi2, 31},  // kAxi2Connection
    {error_sites_internal::kQueueAxi2, 44},  // kAxi2DescMem
    {error_sites_internal::kQueueAxi2, 57},  // kAxi2PhyPool
    {error_sites_internal::kQueueAxi2, 70},  // kAxi2RecvTooLong
    {error_sites_internal::kQueueAxi2, 83},  // kAxi2RouteAfu
    {error_sites_internal::kQueueAxi2, 96},  // kAxi2SendSize
    {error_sites_internal::kQueueAxi2, 109},  // kAxi2SendTooLong
    {error_sites_internal::kQueueAxi2, 122},  // kAxi2Swqcb
    {error_sites_internal::kQueueAxi2, 135},  // kAxi2TxTooSmall
    {error_sites_internal::kShmem, 238},      // kShmemDuplicateClient
    {error_sites_internal::kShmem, 512},      // kShmemBoardId
    {error_sites_internal::kShmem, 519},      // kShmemUsableBoardId
    {error_sites_internal::kShmem, 771},      // kShmemVstream
    {error_sites_internal::kShmem, 795},      // kShmemReserveClient
    {error_sites_internal::kShmem, 897},      // kShmemBufferBoard
    {error_sites_internal::kShmem, 925},      // kShmemBufferIndex
    {error_sites_internal::kShmem, 901},      // kShmemBufferClient
    {error_sites_internal::kShmem, 939},      // kShmemBufferOwner
    {error_sites_internal::kShmem, 879},      // kShmemAfuBoard
    {error_sites_internal::kBoard, 702},      // kBoardSyslock
    {error_sites_internal::kBoard, 706},      // kBoardSystemMutex
    {error_sites_internal::kBoardLock, 41},   // kBoardLockNoSelection
    {error_sites_internal::kBoardLock, 98},   // kBoardLockUsedBoards
    {error_sites_internal::kBoardLock, 112},  // kBoardLockRelease
    {error_sites_internal::kBoardLock, 116},  // kBoardLockClear
    {error_sites_internal::kFpgaLock, 36},    // kFpgaLockInstance
    {error_sites_internal::kFpgaLock, 38},    // kFpgaLockName
    {error_sites_internal::kDmaPool, 31},  // kDmaInstanceHandle
    {error_sites_internal::kDmaPool, 44},  // kDmaInstanceIndex
    {error_sites_internal::kDmaPool, 57},  // kDmaNotXrt
    {error_sites_internal::kDmaPool, 70},  // kDmaBufCount
    {error_sites_internal::kDmaPool, 83},  // kDmaBufSize
    {error_sites_internal::kDmaPool, 96},  // kDmaBufSizePage
    {error_sites_internal::kDmaPool, 109},  // kDmaNoBuffer
    {error_sites_internal::kDmaPool, 122},  // kDmaBufInfo
    {error_sites_internal::kDmaPool, 135},  // kDmaInvalidBuffer
    {error_sites_internal::kDmaPool, 148},  // kDmaMmapBuffer
    {error_sites_internal::kDmaPool, 161},  // kDmaBoProperties
    {error_sites_internal::kDmaPool, 174},  // kDmaBoMap
    {error_sites_internal::kDmaPool, 187},  // kDmaFreeNotAllocated
    {error_sites_internal::kDmaPool, 200},  // kDmaDeinitInUse
    {error_sites_internal::kDmaPool, 213},  // kHpNoMount
    {error_sites_internal::kDmaPool, 226},  // kHpPremapped
    {error_sites_internal::kDmaPool, 239},  // kHpInfoOpen
    {error_sites_internal::kDmaPool, 252},  // kHpParseLine
    {error_sites_internal::kDmaPool, 265},  // kHpPageSize
    {error_sites_internal::kDmaPool, 278},  // kHpTooFewPages
    {error_sites_internal::kDmaPool, 291},  // kHpPageOpen
    {error_sites_internal::kDmaPool, 304},  // kHpPageLock
    {error_sites_internal::kDmaPool, 317},  // kHpMmap
    {error_sites_internal::kDmaPool, 330},  // kHpMmapFixed
    {error_sites_internal::kDmaPool, 343},  // kHpWindow
    {error_sites_internal::kDmaPool, 356},  // kHpSizeUnknown
    {error_sites_internal::kVfio, 31},  // kVfioMapDevice
    {error_sites_internal::kVfio, 44},  // kVfioMapSizes
    {error_sites_internal::kVfio, 57},  // kVfioUnmapDevice
    {error_sites_internal::kVfio, 70},  // kVfioUnmapSizes
    {error_sites_internal::kVfio, 83},  // kVfioDeviceName
    {error_sites_internal::kVfio, 96},  // kVfioDeviceFd
    {error_sites_internal::kVfio, 109},  // kVfioInfoFd
    {error_sites_internal::kVfio, 122},  // kVfioConfigFd
    {error_sites_internal::kVfio, 135},  // kVfioConfigRegions
    {error_sites_internal::kVfio, 148},  // kVfioBadState
    {error_sites_internal::kVfio, 161},  // kVfioMasterRegions
    {error_sites_internal::kBoard, 88},  // kBoardBadTypeInId
    {error_sites_internal::kBoard, 93},  // kBoardNoDriver
    {error_sites_internal::kBoard, 120},  // kBoardMakeIdType
    {error_sites_internal::kBoard, 210},  // kBoardAttachAfuId
    {error_sites_internal::kBoard, 214},  // kBoardAttachNoBoard
    {error_sites_internal::kBoard, 222},  // kBoardAttachAfuNotLoaded
    {error_sites_internal::kBoard, 236},  // kBoardAttachStreamHeld
    {error_sites_internal::kBoard, 270},  // kBoardDetachNull
    {error_sites_internal::kBoard, 284},  // kBoardDoDetachNull
    {error_sites_internal::kBoard, 300},  // kBoardMoreClosed
    {error_sites_internal::kBoard, 330},  // kBoardNoStream
    {error_sites_internal::kBoard, 334},  // kBoardInvalidStream
    {error_sites_internal::kBoard, 342},  // kBoardStreamAllocated
    {error_sites_internal::kBoard, 352},  // kBoardStreamNotAllocated
    {error_sites_internal::kBoard, 400},  // kBoardFeature
    {error_sites_internal::kBoard, 560},  // kBoardAfuInUse
    {error_sites_internal::kBoard, 575},  // kBoardNoDriverStreams
    {error_sites_internal::kBoard, 600},  // kBoardSensor
    {error_sites_internal::kBoard, 820},  // kBoardRegsNull
    {error_sites_internal::kBoard, 828},  // kBoardNoPermission
    {error_sites_internal::kBoardPublic, 120},  // kBoardNotSupported
    {error_sites_internal::kBoardPublic, 131},  // kBoardPublicBitstream
    {error_sites_internal::kBoardManager, 112},  // kBoardNotRecognized
    {error_sites_internal::kIntf, 1412},  // kInitTooManyUsers
    {error_sites_internal::kIntf, 1460},  // kNoBoardSelected
    {error_sites_internal::kIntf, 1530},  // kResetWorker
    {error_sites_internal::kIntf, 1610},  // kPrOutsideSelection
    {error_sites_internal::kIntf, 1622},  // kPrRegistry
    {error_sites_internal::kIntf, 1700},  // kRescanNoBoard
    {error_sites_internal::kPipelineBuffer, 31},  // kPipelineBufferBufid
    {error_sites_internal::kPipelineBuffer, 34},  // kPipelineBufferManager
    {error_sites_internal::kPipelineBuffer, 36},  // kPipelineBufferBuf
    {error_sites_internal::kPipelineBuffer, 37},  // kPipelineBufferId
    {error_sites_internal::kConnectionAxi, 118},  // kAxiNoDmaPool
    {error_sites_internal::kConnectionAxi, 140},  // kAxiRegisterBoard
    {error_sites_internal::kConnectionAxi, 141},  // kAxiRegisterStream
    {error_sites_internal::kConnectionAxi, 176},  // kAxiAllocateTooLarge
    {error_sites_internal::kConnectionAxi, 184},  // kAxiPoolDepleted
    {error_sites_internal::kConnectionAxi, 262},  // kAxiQueueTimeout
    {error_sites_internal::kConnectionAxi, 272},  // kAxiIdescCapacity
    {error_sites_internal::kConnectionAxi, 274},  // kAxiOdescCapacity
    {error_sites_internal::kConnectionAxi, 276},  // kAxiObuffCapacity
    {error_sites_internal::kConnectionAxi, 283},  // kAxiTmpArray
    {error_sites_internal::kConnectionAxi, 318},  // kAxiBufferConfig
    {error_sites_internal::kConnectionAxi, 356},  // kAxiAttachFlush
    {error_sites_internal::kConnectionAxi, 420},  // kAxiAfuNotSupported
    {error_sites_internal::kConnectionAxi, 476},  // kAxiDetachFlush
    {error_sites_internal::kConnectionAxi, 520},  // kAxiSendQueueNotEmpty
    {error_sites_internal::kConnectionAxi, 521},  // kAxiSendQueueInUse
    {error_sites_internal::kConnectionAxi, 528},  // kAxiRecvQueueNotEmpty
    {error_sites_internal::kConnectionAxi, 529},  // kAxiRecvQueueInUse
    {error_sites_internal::kConnectionAxi, 590},  // kAxiNoSendQueue
    {error_sites_internal::kConnectionAxi, 596},  // kAxiNoRecvQueue
    {error_sites_internal::kConnectionAxi, 640},  // kAxiSyncToDevice
    {error_sites_internal::kConnectionAxi, 700},  // kAxiSyncFromDevice
    {error_sites_internal::kConnectionAxi, 668},  // kAxiCallNotAllowed
    {error_sites_internal::kConnectionAxi, 880},  // kAxiLoopbackAfu
    {error_sites_internal::kConnectionAxi, 742},  // kAxiBadState
    {error_sites_internal::kConnectionAxi, 786},  // kAxiFreeIdesc
    {error_sites_internal::kConnectionAxi, 1010},  // kAxiNotHmm
    {error_sites_internal::kConnectionAxi, 1046},  // kAxiHmmEngineId
    {error_sites_internal::kConnectionAxi, 1102},  // kAxiNotGraph
    {error_sites_internal::kConnectionAxi, 1104},  // kAxiGraphSize
    {error_sites_internal::kConnectionAxi, 1108},  // kAxiGraphOffsets
    {error_sites_internal::kConnectionAxi, 1114},  // kAxiGraphEngineId
    {error_sites_internal::kConnectionAxi, 1118},  // kAxiGraphArch2
    {error_sites_internal::kConnectionAxi, 1050},  // kAxiHmmTables
    {error_sites_internal::kOsprelAxiBoard, 203},  // kOaxInstances
    {error_sites_internal::kOsprelAxiBoard, 214},  // kOaxInitFailed
    {error_sites_internal::kOsprelAxiBoard, 310},  // kOaxInvalidMode
    {error_sites_internal::kOsprelAxiBoard, 315},  // kOaxSyspath
    {error_sites_internal::kOsprelAxiBoard, 350},  // kOaxBarSize
    {error_sites_internal::kOsprelAxiBoard, 363},  // kOaxOpen
    {error_sites_internal::kOsprelAxiBoard, 369},  // kOaxMap
    {error_sites_internal::kOsprelAxiBoard, 1022},  // kOaxBarReadPci
    {error_sites_internal::kOsprelAxiBoard, 1023},  // kOaxBarReadBar
    {error_sites_internal::kOsprelAxiBoard, 1033},  // kOaxBarRead64Pci
    {error_sites_internal::kOsprelAxiBoard, 1034},  // kOaxBarRead64Bar
    {error_sites_internal::kOsprelAxiBoard, 1059},  // kOaxBarWritePci
    {error_sites_internal::kOsprelAxiBoard, 1060},  // kOaxBarWriteBar
    {error_sites_internal::kOsprelAxiBoard, 1069},  // kOaxBarWrite64Pci
    {error_sites_internal::kOsprelAxiBoard, 1070},  // kOaxBarWrite64Bar
    {error_sites_internal::kOsprelAxiBoard, 1096},  // kOaxIndirectReadPci
    {error_sites_internal::kOsprelAxiBoard, 1121},  // kOaxIndirectRead64Pci
    {error_sites_internal::kOsprelAxiBoard, 1149},  // kOaxIndirectWritePci
    {error_sites_internal::kOsprelAxiBoard, 1169},  // kOaxIndirectWrite64Pci
    {error_sites_internal::kOsprelAxiBoard, 2689},  // kOaxConfigRead
    {error_sites_internal::kOsprelAxiBoard, 2702},  // kOaxConfigRead64
    {error_sites_internal::kOsprelAxiBoard, 2715},  // kOaxConfigWrite
    {error_sites_internal::kOsprelAxiBoard, 2729},  // kOaxConfigWrite64
    {error_sites_internal::kOsprelAxiBoard, 4158},  // kOaxIndirectTimeout
    {error_sites_internal::kOsprelAxiBoard, 4168},  // kOaxIndirectError
    {error_sites_internal::kOsprelAxiBoard, 5869},  // kOaxC2SPacketSize
    {error_sites_internal::kOsprelAxiBoard, 5893},  // kOaxC2SNumDescriptors
    {error_sites_internal::kOsprelAxiBoard, 2986},  // kOaxRouteClear
    {error_sites_internal::kOsprelAxiBoard, 6635},  // kOaxRouteClearOne
    {error_sites_internal::kOsprelAxiBoard, 740},  // kOaxFlushAll
    {error_sites_internal::kOsprelAxiBoard, 749},  // kOaxLoopbackStream
    {error_sites_internal::kOsprelAxiBoard, 767},  // kOaxLoopbackOld
    {error_sites_internal::kOsprelAxiBoard, 5983},  // kOaxSendConfigPacket
    {error_sites_internal::kOsprelAxiBoard, 5998},  // kOaxSendConfigNoStream
    {error_sites_internal::kOsprelAxiBoard, 6014},  // kOaxSendConfigAttach
    {error_sites_internal::kOsprelAxiBoard, 6017},  // kOaxSendConfigVstream
    {error_sites_internal::kOsprelAxiBoard, 6044},  // kOaxSendConfigRead
    {error_sites_internal::kOsprelAxiBoard, 6047},  // kOaxSendConfigSend
    {error_sites_internal::kOsprelAxiBoard, 6067},  // kOaxSendConfigTimeout
    {error_sites_internal::kOsprelAxiBoard, 5979},  // kOaxSendConfigEmpty
    {error_sites_internal::kOsprelAxiBoard, 1262},  // kOaxPrFeature
    {error_sites_internal::kOsprelAxiBoard, 1280},  // kOaxPrCrcFeature
    {error_sites_internal::kOsprelAxiBoard, 1290},  // kOaxBootBackupFeature
    {error_sites_internal::kOsprelAxiBoard, 1297},  // kOaxBootDefaultFeature
    {error_sites_internal::kOsprelAxiBoard, 5236},  // kOaxEngineCount
    {error_sites_internal::kOsprelAxiBoard, 5262},  // kOaxBitFileMissing
    {error_sites_internal::kOsprelAxiBoard, 5266},  // kOaxBitFileFailed
    {error_sites_internal::kOsprelAxiBoard, 5198},  // kOaxConfigErrorUnrecoverable
    {error_sites_internal::kOsprelAxiBoard, 5258},  // kOaxBitFileUnsafe
    {error_sites_internal::kOsprelAxiBoard, 5140},  // kOaxBitFileRead
    {error_sites_internal::kOsprelAxiBoard, 413},  // kOaxVersionFormat
    {error_sites_internal::kOsprelAxiBoard, 2131},  // kOaxAfuInUse
    {error_sites_internal::kOsprelAxiBoard, 2174},  // kOaxEngineTypeDetect
    {error_sites_internal::kOsprelAxiBoard, 2266},  // kOaxClassicStreams
    {error_sites_internal::kOsprelAxiBoard, 2392},  // kOaxClusterCaps
    {error_sites_internal::kOsprelAxiBoard, 2456},  // kOaxClusterEngines
    {error_sites_internal::kOsprelAxiBoardHeader, 218},  // kOaxClusterId
    {error_sites_internal::kOsprelAxiBoardHeader, 219},  // kOaxEngineId
    {error_sites_internal::kOsprelAxiBoard, 6565},  // kOaxRouteToEngineOld
    {error_sites_internal::kOsprelAxiBoard, 6594},  // kOaxRouteToEngineType
    {error_sites_internal::kOsprelAxiBoard, 3021},  // kOaxRouteOneOld
    {error_sites_internal::kOsprelAxiBoard, 3050},  // kOaxRouteOneType
    {error_sites_internal::kOsprelAxiBoard, 6304},  // kOaxRouteMaskType
    {error_sites_internal::kOsprelAxiBoard, 6265},  // kOaxRouteTwice
    {error_sites_internal::kOsprelAxiBoard, 4989},  // kOaxLoadImageFeature
    {error_sites_internal::kOsprelAxiBoard, 4943},  // kOaxPrologFeature
    {error_sites_internal::kOsprelAxiBoard, 1906},  // kOaxStreamStatsStream
    {error_sites_internal::kOsprelAxiBoard, 1920},  // kOaxStreamStatsMult
    {error_sites_internal::kOsprelAxiBoard, 972},  // kOaxDumpStreamAfus
    {error_sites_internal::kOsprelAxiBoard, 810},  // kOaxFactor
    {error_sites_internal::kOsprelAxiBoard, 2928},  // kOaxNoHmmCluster
    {error_sites_internal::kOsprelAxiBoard, 1861},  // kOaxLoopbackStats
    {error_sites_internal::kOsprelAxiBoard, 4838},  // kOaxI2cReadBuffer
    {error_sites_internal::kOsprelAxiBoard, 4854},  // kOaxI2cMaxBytes
    {error_sites_internal::kOsprelAxiBoard, 4865},  // kOaxI2cReadValue
    {error_sites_internal::kOsprelAxiBoard, 776},  // kOaxI2cFeature
    {error_sites_internal::kOsprelAxiBoard, 4202},  // kOaxEEPromRead
    {error_sites_internal::kOsprelAxiBoard, 4183},  // kOaxEEPromWrite
    {error_sites_internal::kOsprelAxiBoard, 1004},  // kOaxCpldVersion
    {error_sites_internal::kOsprelAxiBoard, 1012},  // kOaxCpldRead
    {error_sites_internal::kOsprelAxiBoard, 1258},  // kOaxBootGetImage
    {error_sites_internal::kOsprelAxiBoard, 1274},  // kOaxBootSelect
    {error_sites_internal::kOsprelAxiBoard, 1283},  // kOaxBootSelectWrite
    {error_sites_internal::kOsprelAxiBoard, 1195},  // kOaxPciResetLink
    {error_sites_internal::kOsprelAxiBoard, 4272},  // kOaxSensorReadFeature
    {error_sites_internal::kOsprelAxiBoard, 4281},  // kOaxSensorReadNumber
    {error_sites_internal::kOsprelAxiBoard, 4290},  // kOaxSensorReadSetFeature
    {error_sites_internal::kOsprelAxiBoard, 4299},  // kOaxSensorReadSetNumber
    {error_sites_internal::kOsprelAxiBoard, 4354},  // kOaxHwMonitorEnable
    {error_sites_internal::kOsprelAxiBoard, 4498},  // kOaxHwMonitorClear
    {error_sites_internal::kOsprelAxiBoard, 3552},  // kOaxMemModuleFeature
    {error_sites_internal::kOsprelAxiBoard, 3567},  // kOaxMemInitFeature
    {error_sites_internal::kOsprelAxiBoard, 3570},  // kOaxMemInitOpen
    {error_sites_internal::kOsprelAxiBoard, 3587},  // kOaxMemNoStream
    {error_sites_internal::kOsprelAxiBoard, 3591},  // kOaxMemAttach
    {error_sites_internal::kOsprelAxiBoard, 3500},  // kOaxMemSizeFeature
    {error_sites_internal::kOsprelAxiBoard, 3515},  // kOaxMemControllerFeature
    {error_sites_internal::kOsprelAxiBoard, 3524},  // kOaxMemMask
    {error_sites_internal::kOsprelAxiBoard, 3545},  // kOaxMemCalibration
    {error_sites_internal::kOsprelAxiBoard, 3531},  // kOaxMemcCount
    {error_sites_internal::kOsprelAxiBoard, 3620},  // kOaxMemReadFeature
    {error_sites_internal::kOsprelAxiBoard, 3622},  // kOaxMemReadConn
    {error_sites_internal::kOsprelAxiBoard, 3625},  // kOaxMemRange
    {error_sites_internal::kOsprelAxiBoard, 3648},  // kOaxMemReadSend
    {error_sites_internal::kOsprelAxiBoard, 3658},  // kOaxMemReadAck
    {error_sites_internal::kOsprelAxiBoard, 3690},  // kOaxMemWriteFeature
    {error_sites_internal::kOsprelAxiBoard, 3692},  // kOaxMemWriteConn
    {error_sites_internal::kOsprelAxiBoard, 3726},  // kOaxMemWriteCommand
    {error_sites_internal::kOsprelAxiBoard, 3740},  // kOaxMemWriteAck
    {error_sites_internal::kOsprelAxiBoard, 3780},  // kOaxMemMtFeature
    {error_sites_internal::kOsprelAxiBoard, 3782},  // kOaxMemMtConn
    {error_sites_internal::kOsprelAxiBoard, 3835},  // kOaxMtTxBuffer
    {error_sites_internal::kOsprelAxiBoard, 3855},  // kOaxMtWriteCommand
    {error_sites_internal::kOsprelAxiBoard, 3881},  // kOaxMtWriteAck
    {error_sites_internal::kOsprelAxiBoard, 3885},  // kOaxMtAckId
    {error_sites_internal::kOsprelAxiBoard, 3910},  // kOaxMemSelfTestFeature
    {error_sites_internal::kOsprelAxiBoard, 3940},  // kOaxMemCloseFeature
    {error_sites_internal::kMemTester, 529},  // kMemTesterNoBoard
    {error_sites_internal::kMemTester, 530},  // kMemTesterNoMemory
    {error_sites_internal::kMemTester, 585},  // kMemTesterAddressBits
    {error_sites_internal::kMemTester, 594},  // kMemTesterBankMin
    {error_sites_internal::kMemTester, 600},  // kMemTesterBankMax
    {error_sites_internal::kMemTester, 169},  // kMemTesterRead
    {error_sites_internal::kMemTester, 178},  // kMemTesterWrite
    {error_sites_internal::kMemTester, 291},  // kMemTesterDumpFile
    {error_sites_internal::kBarRegister, 161},  // kBarTypeName
    {error_sites_internal::kVintrak, 88},  // kVintrakNoBoard
    {error_sites_internal::kVintrak, 171},  // kVintrakStream
    {error_sites_internal::kVintrak, 236},  // kVintrakRegister
    {error_sites_internal::kVintrak, 402},  // kSmwInvalidResult
    {error_sites_internal::kVintrak, 396},  // kSmwCutResult
    {error_sites_internal::kVintrak, 470},  // kSmwOpcodeSingle
    {error_sites_internal::kVintrak, 478},  // kSmwOpcodeFirst
    {error_sites_internal::kVintrak, 479},  // kSmwOpcodeSecond
    {error_sites_internal::kVintrak, 512},  // kSmwBase
    {error_sites_internal::kVintrak, 522},  // kSmwBaseTail
    {error_sites_internal::kVintrak, 611},  // kHmmNumEngines
    {error_sites_internal::kVintrak, 742},  // kHmmFileNotHmm
    {error_sites_internal::kVintrak, 690},  // kStatsFileOpen
    {error_sites_internal::kFlashProgrammer, 104},  // kFlashNotAligned
    {error_sites_internal::kFlashProgrammer, 112},  // kFlashBlockCount
    {error_sites_internal::kFlashProgrammer, 140},  // kFlashBusy
    {error_sites_internal::kFlashProgrammer, 190},  // kFlashStatusTimeout
    {error_sites_internal::kMcsReader, 40},  // kMcsOpen
    {error_sites_internal::kMcsReader, 72},  // kMcsLine
    {error_sites_internal::kMcsReader, 118},  // kMcsDump
    {error_sites_internal::kXilinxFlasher, 1939},  // kXilinxNoBoard
    {error_sites_internal::kXilinxFlasher, 612},  // kXspiRegisterBytes
    {error_sites_internal::kBoardManager, 140},  // kBoardManagerInUse
    {error_sites_internal::kNwlConnection, 57},  // kNwlConnAfuId
    {error_sites_internal::kNwlConnection, 116},  // kNwlConnSender
    {error_sites_internal::kNwlConnection, 122},  // kNwlConnPool
    {error_sites_internal::kNwlConnection, 156},  // kNwlConnDetachPair
    {error_sites_internal::kNwlConnection, 201},  // kNwlConnGetSendBufferPool
    {error_sites_internal::kNwlConnection, 211},  // kNwlConnSendNoWait
    {error_sites_internal::kNwlConnection, 263},  // kNwlConnSendAfu
    {error_sites_internal::kNwlConnection, 295},  // kNwlConnStatusPool
    {error_sites_internal::kNwlConnection, 321},  // kNwlConnEndOfRx
    {error_sites_internal::kNwlConnection, 323},  // kNwlConnReceiveNoWait
    {error_sites_internal::kNwlConnection, 391},  // kNwlConnReceiveAfu
    {error_sites_internal::kNwlConnection, 408},  // kNwlConnStopReceiver
    {error_sites_internal::kNwlConnection, 435},  // kNwlConnLoopbackAfu
    {error_sites_internal::kNwlConnection, 158},  // kNwlConnDetachAbandoned
    {error_sites_internal::kNwlBoard, 119},  // kNwlBoardInstances
    {error_sites_internal::kNwlBoard, 133},  // kNwlBoardMode
    {error_sites_internal::kNwlBoard, 1604},  // kNwlBoardPciBarRead
    {error_sites_internal::kNwlBoard, 1611},  // kNwlBoardPciBarRead64
    {error_sites_internal::kNwlBoard, 1631},  // kNwlBoardPciBarWrite
    {error_sites_internal::kNwlBoard, 1639},  // kNwlBoardPciBarWrite64
    {error_sites_internal::kNwlBoard, 1658},  // kNwlBoardPciIndirectRead
    {error_sites_internal::kNwlBoard, 1674},  // kNwlBoardPciIndirectRead64
    {error_sites_internal::kNwlBoard, 1693},  // kNwlBoardPciIndirectWrite
    {error_sites_internal::kNwlBoard, 1709},  // kNwlBoardPciIndirectWrite64
    {error_sites_internal::kNwlBoard, 446},  // kNwlBoardMemGetSize
    {error_sites_internal::kNwlBoard, 453},  // kNwlBoardMemModuleSize
    {error_sites_internal::kNwlBoard, 460},  // kNwlBoardMemInit
    {error_sites_internal::kNwlBoard, 472},  // kNwlBoardMemRead
    {error_sites_internal::kNwlBoard, 480},  // kNwlBoardMemWrite
    {error_sites_internal::kNwlBoard, 488},  // kNwlBoardMemClose
    {error_sites_internal::kNwlBoard, 496},  // kNwlBoardBufferMemSize
    {error_sites_internal::kNwlBoard, 2141},  // kNwlBoardDetectInUse
    {error_sites_internal::kNwlBoard, 2290},  // kNwlBoardNumEngines
    {error_sites_internal::kRegisterMgr, 627},  // kRegMgrMapConfigOpen
    {error_sites_internal::kRegisterMgr, 634},  // kRegMgrMapConfigLength
    {error_sites_internal::kNwlBoard, 1260},  // kNwlSensorEnableFeature
    {error_sites_internal::kNwlBoard, 1268},  // kNwlSensorEnableNumber
    {error_sites_internal::kNwlBoard, 1276},  // kNwlSensorDisableFeature
    {error_sites_internal::kNwlBoard, 1284},  // kNwlSensorDisableNumber
    {error_sites_internal::kNwlBoard, 1292},  // kNwlSensorReadFeature
    {error_sites_internal::kNwlBoard, 1300},  // kNwlSensorReadNumber
    {error_sites_internal::kNwlBoard, 1309},  // kNwlSensorReadSetFeature
    {error_sites_internal::kNwlBoard, 1318},  // kNwlSensorReadSetNumber
    {error_sites_internal::kNwlBoard, 1329},  // kNwlMonitorEnable
    {error_sites_internal::kNwlBoard, 1394},  // kNwlMonitorCheck
    {error_sites_internal::kNwlBoard, 1473},  // kNwlMonitorClear
    {error_sites_internal::kNwlBoard, 1489},  // kNwlMonitorDisable
    {error_sites_internal::kNwlBoard, 504},  // kNwlPrPrologFeature
    {error_sites_internal::kNwlBoard, 603},  // kNwlPrCrcErrorFeature
    {error_sites_internal::kNwlBoard, 529},  // kNwlPrLoadImageFeature
    {error_sites_internal::kNwlBoard, 542},  // kNwlPrLoadImageId
    {error_sites_internal::kNwlBoard, 552},  // kNwlPrLoadFileFeature
    {error_sites_internal::kNwlBoard, 571},  // kNwlPrBitFileUnsafe
    {error_sites_internal::kNwlBoard, 634},  // kNwlPrConfigErrorUnrecoverable
    {error_sites_internal::kNwlBoard, 845},  // kNwlPrBlackBoxCount
    {error_sites_internal::kNwlBoard, 852},  // kNwlPrBlackBoxMissing
    {error_sites_internal::kNwlBoard, 856},  // kNwlPrBlackBoxFailed
    {error_sites_internal::kNwlBoard, 903},  // kNwlPrDnaCount
    {error_sites_internal::kNwlBoard, 923},  // kNwlPrDnaMissing
    {error_sites_internal::kNwlBoard, 927},  // kNwlPrDnaFailed
    {error_sites_internal::kNwlBoard, 1020},  // kNwlPrRnaCount
    {error_sites_internal::kNwlBoard, 1040},  // kNwlPrRnaMissing
    {error_sites_internal::kNwlBoard, 1044},  // kNwlPrRnaFailed
    {error_sites_internal::kNwlBoard, 1137},  // kNwlPrHmmCount
    {error_sites_internal::kNwlBoard, 1157},  // kNwlPrHmmMissing
    {error_sites_internal::kNwlBoard, 1161},  // kNwlPrHmmFailed
    {error_sites_internal::kAwsFpga, 162},  // kAwsFpgaImageTooLong
    {error_sites_internal::kAwsFpga, 312},  // kAwsFpgaUnlock
    {error_sites_internal::kAwsBoard, 96},  // kAwsInstances
    {error_sites_internal::kAwsBoard, 111},  // kAwsInitFailed
    {error_sites_internal::kAwsBoard, 138},  // kAwsMgmtMissing
    {error_sites_internal::kAwsBoard, 171},  // kAwsSetSerial
    {error_sites_internal::kAwsBoard, 189},  // kAwsMemSizeFeature
    {error_sites_internal::kAwsBoard, 196},  // kAwsModuleSizeFeature
    {error_sites_internal::kAwsBoard, 203},  // kAwsMemInitFeature
    {error_sites_internal::kAwsBoard, 215},  // kAwsMemMask
    {error_sites_internal::kAwsBoard, 290},  // kAwsIndirect64Pci
    {error_sites_internal::kAwsBoardHeader, 131},  // kAwsFlashParam
    {error_sites_internal::kAwsBoardHeader, 137},  // kAwsFlashProgram
    {error_sites_internal::kAwsBoardHeader, 143},  // kAwsFlashValidate
    {error_sites_internal::kAwsBoardHeader, 148},  // kAwsFlashClose
    {error_sites_internal::kAwsBoard, 402},  // kAwsLoadImageFeature
    {error_sites_internal::kAwsBoard, 468},  // kAwsLoadIdFeature
    {error_sites_internal::kAwsBoard, 551},  // kAwsPrologFeature
    {error_sites_internal::kAwsBoard, 575},  // kAwsPrologFailed
    {error_sites_internal::kAwsBoard, 622},  // kAwsCrcFeature
    {error_sites_internal::kAwsBoard, 624},  // kAwsCrcApi
    {error_sites_internal::kAlibabaBoard, 83},  // kAliInstances
    {error_sites_internal::kAlibabaBoard, 88},  // kAliInitFailed
    {error_sites_internal::kAlibabaBoard, 158},  // kAliSetSerial
    {error_sites_internal::kAlibabaBoard, 198},  // kAliMemSizeFeature
    {error_sites_internal::kAlibabaBoard, 205},  // kAliModuleSizeFeature
    {error_sites_internal::kAlibabaBoard, 546},  // kAliShellVersion
    {error_sites_internal::kAlibabaBoardHeader, 126},  // kAliFlashParam
    {error_sites_internal::kAlibabaBoardHeader, 132},  // kAliFlashProgram
    {error_sites_internal::kAlibabaBoardHeader, 138},  // kAliFlashValidate
    {error_sites_internal::kAlibabaBoardHeader, 143},  // kAliFlashClose
    {error_sites_internal::kAlibabaBoard, 213},  // kAliPrologFeature
    {error_sites_internal::kAlibabaBoard, 231},  // kAliPrologFailed
    {error_sites_internal::kAlibabaBoard, 282},  // kAliLoadImageFeature
    {error_sites_internal::kAlibabaBoard, 338},  // kAliLoadIdFeature
    {error_sites_internal::kAlibabaBoard, 430},  // kAliCrcFeature
    {error_sites_internal::kAlibabaBoard, 432},  // kAliCrcApi
    {error_sites_internal::kXilinxBoard, 200},  // kXlxInstances
    {error_sites_internal::kXilinxBoard, 212},  // kXlxInitFailed
    {error_sites_internal::kXilinxBoard, 224},  // kXlxPciDevice
    {error_sites_internal::kXilinxBoard, 236},  // kXlxIndirect64Pci
    {error_sites_internal::kXilinxBoard, 248},  // kXlxPciConfigMissing
    {error_sites_internal::kXilinxBoard, 260},  // kXlxPciConfigReadBack
    {error_sites_internal::kXilinxBoard, 272},  // kXlxDeviceRead
    {error_sites_internal::kXilinxBoard, 284},  // kXlxDeviceRead64
    {error_sites_internal::kXilinxBoard, 296},  // kXlxDeviceWrite
    {error_sites_internal::kXilinxBoard, 308},  // kXlxDeviceWrite64
    {error_sites_internal::kXilinxBoard, 320},  // kXlxI2cWriteReg
    {error_sites_internal::kXilinxBoard, 332},  // kXlxI2cReadReg
    {error_sites_internal::kXilinxBoard, 344},  // kXlxDebugDumpMisc
    {error_sites_internal::kXilinxBoard, 368},  // kXlxPrPrologFeature
    {error_sites_internal::kXilinxBoard, 380},  // kXlxPrLoadIdFeature
    {error_sites_internal::kXilinxBoard, 392},  // kXlxPrLoadPathFeature
    {error_sites_internal::kXilinxBoard, 404},  // kXlxPrCrcFeature
    {error_sites_internal::kXilinxBoard, 416},  // kXlxIcapBusy
    {error_sites_internal::kXilinxBoard, 428},  // kXlxMemSizeFeature
    {error_sites_internal::kXilinxBoard, 440},  // kXlxModuleSizeFeature
    {error_sites_internal::kXilinxBoard, 452},  // kXlxMemSizeUnknown
    {error_sites_internal::kXilinxBoard, 464},  // kXlxCalibrationCount
    {error_sites_internal::kXilinxBoard, 476},  // kXlxEepromSizeFeature
    {error_sites_internal::kXilinxBoard, 488},  // kXlxEepromReadFeature
    {error_sites_internal::kXilinxBoard, 500},  // kXlxEepromWriteFeature
    {error_sites_internal::kXilinxBoard, 512},  // kXlxSensorEnableFeature
    {error_sites_internal::kXilinxBoard, 524},  // kXlxSensorDisableFeature
    {error_sites_internal::kXilinxBoard, 536},  // kXlxSensorReadFeature
    {error_sites_internal::kXilinxBoard, 548},  // kXlxSensorReadSetFeature
    {error_sites_internal::kXilinxBoard, 560},  // kXlxSensorEnableNumber
    {error_sites_internal::kXilinxBoard, 572},  // kXlxSensorDisableNumber
    {error_sites_internal::kXilinxBoard, 584},  // kXlxSensorReadNumber
    {error_sites_internal::kXilinxBoard, 596},  // kXlxSensorReadSetNumber
    {error_sites_internal::kXilinxBoard, 608},  // kXlxHwMonitorEnableFeature
    {error_sites_internal::kXilinxBoard, 620},  // kXlxHwMonitorDisableFeature
    {error_sites_internal::kXilinxBoard, 632},  // kXlxHwMonitorClearFeature
    {error_sites_internal::kXilinxBoard, 644},  // kXlxHwMonitorCheckFeature
    {error_sites_internal::kXilinxBoard, 656},  // kXlxSerialUnreadable
    {error_sites_internal::kXilinxBoard, 668},  // kXlxSerialInvalid
    {error_sites_internal::kXilinxBoard, 680},  // kXlxProductUnreadable
    {error_sites_internal::kXilinxBoard, 692},  // kXlxProductInvalid
    {error_sites_internal::kXilinxBoard, 704},  // kXlxRevUnreadable
    {error_sites_internal::kXilinxBoard, 716},  // kXlxRevInvalid
    {error_sites_internal::kXilinxBoard, 728},  // kXlxBootGetFeature
    {error_sites_internal::kXilinxBoard, 740},  // kXlxBootSelectFeature
    {error_sites_internal::kXilinxBoard, 752},  // kXlxBootBackupFeature
    {error_sites_internal::kXilinxBoard, 764},  // kXlxBootDefaultFeature
    {error_sites_internal::kXilinxBoard, 776},  // kXlxFlashConfigFeature
    {error_sites_internal::kXilinxBoard, 788},  // kXlxFlashProgramFeature
    {error_sites_internal::kXilinxBoard, 800},  // kXlxFlashValidateFeature
    {error_sites_internal::kXilinxBoard, 812},  // kXlxGoldenType
    {error_sites_internal::kXilinxBoard, 824},  // kXlxTimerStart
    {error_sites_internal::kXilinxBoard, 836},  // kXlxTimerRescan
    {error_sites_internal::kXilinxBoard, 848},  // kCmsNullBoard
    {error_sites_internal::kXilinxBoard, 860},  // kCmsNullBuffer
    {error_sites_internal::kXilinxBoard, 872},  // kCmsAllocation
    {error_sites_internal::kXrtBoard, 158},  // kXrtNoDevice
    {error_sites_internal::kXrtBoard, 312},  // kXrtOpenDevice
    {error_sites_internal::kXrtBoard, 236},  // kXrtCmdFile
    {error_sites_internal::kXrtBoard, 401},  // kXrtSetSerial
    {error_sites_internal::kXrtBoard, 446},  // kXrtSensorFeature
    {error_sites_internal::kXrtBoard, 447},  // kXrtSensorNumber
    {error_sites_internal::kXrtBoard, 498},  // kXrtSyncProperties
    {error_sites_internal::kXrtBoard, 571},  // kXrtPciFeature
    {error_sites_internal::kXrtBoard, 640},  // kXrtIndirectError
    {error_sites_internal::kXrtBoard, 647},  // kXrtIndirectTimeout
    {error_sites_internal::kXrtBoard, 735},  // kXrtClusterId
    {error_sites_internal::kXrtBoard, 736},  // kXrtEngineId
    {error_sites_internal::kXrtBoard, 761},  // kXrtNotImplemented
    {error_sites_internal::kXrtBoard, 812},  // kXrtPrFeature
    {error_sites_internal::kXrtBoard, 868},  // kXrtImageUnsafe
    {error_sites_internal::kXrtBoard, 1084},  // kXrtFlushFailed
    {error_sites_internal::kXrtBoard, 1322},  // kXrtLoopbackStream
    {error_sites_internal::kXrtBoard, 1127},  // kXrtMemcTimeout
    {error_sites_internal::kXrtBoard, 1113},  // kXrtMemcCount
    {error_sites_internal::kXrtBoard, 1512},  // kXrtEngineType
    {error_sites_internal::kXrtBoard, 1468},  // kXrtAfuInUse
    {error_sites_internal::kXrtBoard, 1431},  // kXrtVersionFormat
    {error_sites_internal::kXrtBoard, 1611},  // kXrtRouteOverlap
    {error_sites_internal::kXrtBoard, 1702},  // kXrtCallNotSupported
    {error_sites_internal::kXrtBoard, 1780},  // kXrtClusterRange
    {error_sites_internal::kXrtBoard, 1160},  // kXrtMemFeature
    {error_sites_internal::kXrtBoard, 1166},  // kXrtMemOpen
    {error_sites_internal::kXrtBoard, 1174},  // kXrtMemNoStream
    {error_sites_internal::kXrtBoard, 1177},  // kXrtMemAttach
    {error_sites_internal::kXrtBoard, 1215},  // kXrtMemNotOpen
    {error_sites_internal::kXrtBoard, 1246},  // kXrtMemWriteCommand
    {error_sites_internal::kXrtBoard, 1262},  // kXrtMemWriteAck
    {error_sites_internal::kXrtBoard, 1301},  // kXrtMemReadSend
    {error_sites_internal::kXrtBoard, 1311},  // kXrtMemReadAck
    {error_sites_internal::kXrtBoard, 1352},  // kXrtMemMask
    {error_sites_internal::kXrtBoard, 1461},  // kXrtStatsStream
    {error_sites_internal::kXrtBoard, 1448},  // kXrtNoHmm
    {error_sites_internal::kXrtBoard, 1344},  // kXrtSendConfigPacket
    {error_sites_internal::kXrtBoard, 1359},  // kXrtSendConfigNoStream
    {error_sites_internal::kXrtBoard, 1375},  // kXrtSendConfigAttach
    {error_sites_internal::kXrtBoard, 1378},  // kXrtSendConfigVstream
    {error_sites_internal::kXrtBoard, 1405},  // kXrtSendConfigRead
    {error_sites_internal::kXrtBoard, 1408},  // kXrtSendConfigSend
    {error_sites_internal::kXrtBoard, 1428},  // kXrtSendConfigTimeout
    {error_sites_internal::kXrtBoard, 1340},  // kXrtSendConfigEmpty
};
// Checks only that the table and the enumeration have the same length. It catches, at compile
// time, a site added without a row or a row added without a site. It cannot catch two swapped rows
// or a row inserted at the wrong position, because the compiler does not read the trailing
// comments that name each row's site.
static_assert(sizeof(kSourceSites) / sizeof(kSourceSites[0]) == static_cast<std::size_t>(Site::kCount),
              "one source site per failure site");

constexpr const SourceSite& SourceOf(Site site) { return kSourceSites[static_cast<int>(site)]; }

}  // namespace veva
