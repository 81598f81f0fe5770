// void conc_switch_context(void** saveStackPointer, void* loadStackPointer)
// Saves the callee-saved registers, MXCSR and the x87 control word on the
// current stack, stores the stack pointer in *saveStackPointer, and resumes
// the context saved at loadStackPointer.
// It returns with an indirect jump, not `ret`: the return address belongs to
// another context, so `ret` would always miss the processor's return
// prediction, which costs more than the rest of the switch.
// Frame, from the saved stack pointer up: MXCSR (4), x87 control word (2),
// padding (2), r15, r14, r13, r12, rbx, rbp, return address.
    .text
    .globl conc_switch_context
    .type conc_switch_context, @function
    .align 16
conc_switch_context:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    popq %rcx
    jmpq *%rcx
    .cfi_endproc
    .size conc_switch_context, .-conc_switch_context

// First code of a new context: its frame holds the entry function in rbx and
// its argument in r12; the stack is 16-byte aligned here, so the call gives
// the entry the alignment the ABI promises.
    .globl conc_context_start
    .type conc_context_start, @function
    .align 16
conc_context_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%rbx
    ud2
    .cfi_endproc
    .size conc_context_start, .-conc_context_start

    .section .note.GNU-stack,"",@progbits
