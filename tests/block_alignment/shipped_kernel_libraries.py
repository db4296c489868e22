"""The 36 block-alignment libraries: the kernels each loader resolves, in launch order, and the
kernel-class path of its launcher symbols."""

_MODULE = "tarnvik_kernelsmoe_alignkernel_"
_CONFIGURATIONS = [
    ("gorvale", "i64", 8, 64, [112, 64, 32, 16, 128, 48]),
    ("gorvale", "i32", 8, 64, [128, 32, 48, 64, 112, 16]),
    ("gorvale", "i32", 1, 1, [16, 64, 48, 112, 32]),
    ("hestmar", "i64", 8, 64, [32, 112, 48, 128]),
    ("hestmar", "i32", 8, 64, [16, 48, 112]),
    ("ivrenta", "i64", 8, 64, [64, 112, 16, 128, 48]),
    ("ivrenta", "i32", 8, 64, [32, 112, 64, 16, 48]),
    ("jossamir", "i64", 8, 64, [48]),
    ("jossamir", "i32", 8, 64, [48]),
]


def _kernels(family, ids, k):
    t = f"tensorptr{ids}_gmem_o_{k}{k}1"
    if family == "gorvale":
        c = "MoeAlignBlockSizeCuTeLargeLora_object_at__"
        return [f"kernel_cutlass_align_kernel_{_MODULE}{c}{t}_tensorptri32_gmem_o_1_tensorptri32_gmem_o_1_tensorptri32_gmem__0",
                f"kernel_cutlass_scatter_kernel_{_MODULE}{c}{t}_tensorptri32_gmem_o_1_tensorptri32_gmem_o_1_tensorptri32_gme_1"]
    if family == "hestmar":
        c = "MoeAlignBlockSizeCuTeLora_object_at__"
        return [f"kernel_cutlass_kernel_{_MODULE}{c}{t}_tensorptri32_gmem_o_1_tensorptri32_gmem_o_1_tensorptri32_gmem_o_1_tensorp_0"]
    if family == "ivrenta":
        c = "MoeAlignBlockSizeCuTeLarge_object_at__"
        return [f"kernel_cutlass_align_kernel_{_MODULE}{c}{t}_tensorptri32_gmem_o_1_tensorptri32_gmem_o_1_tensorptri32_gmem_o_11_0",
                f"kernel_cutlass_scatter_kernel_{_MODULE}{c}{t}_tensorptri32_gmem_o_1_tensorptri32_gmem_o_641_tensorptri32_gmem__1"]
    c = "MoeAlignBlockSizeCuTe_object_at__"
    return [f"kernel_cutlass_kernel_{_MODULE}{c}{t}_tensorptri32_gmem_o_1_tensorptri32_gmem_o_1_tensorptri32_gmem_o_11_tensorptri_0"]


def _path(family, ids, k):
    first = f"FakeTensorInt{ids[1:]}_i32_div1_{k}_{k}_1"
    rest = "_FakeTensorInt32_i32_div1_1_FakeTensorInt32_i32_div1_1_"
    tail = {"gorvale": ("MoeAlignBlockSizeCuTeLargeLora", "FakeT"), "hestmar": ("MoeAlignBlockSizeCuTeLora", "FakeTensor"),
            "ivrenta": ("MoeAlignBlockSizeCuTeLarge", "FakeTenso"), "jossamir": ("MoeAlignBlockSizeCuTe", "FakeTensorInt3")}
    cls, cut = tail[family]
    return f"{_MODULE}{cls}_object_at__{first}{rest}{cut}"


LIBRARIES = {
    f"{family}_{ids}_k{k}_e{e}_b{b}_noemap_sm87": (_kernels(family, ids, k), _path(family, ids, k))
    for family, ids, k, e, blocks in _CONFIGURATIONS for b in blocks
}
assert len(LIBRARIES) == 36
