// void conc_switch_context(void** saveStackPointer, void* loadStackPointer)
// Saves the callee-saved registers, MXCSR and the x87 control word on the
// current stack, stores the stack pointer in *saveStackPointer, and resumes
// the context saved at loadStackPointer.
// It returns with an indirect jump, not `ret`: the return address belongs to
// another context, so `ret` would always miss the processor's return
// prediction, which costs more than the rest of the switch.
// Frame, from the saved stack pointer up: MXCSR (4), x87 control word (2),
// padding (2), edi, esi, ebx, ebp, return address.
    .text
    .globl conc_switch_context
    .type conc_switch_context, @function
    .align 16
conc_switch_context:
    .cfi_startproc
    movl 4(%esp), %ecx
    movl 8(%esp), %edx
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    subl $8, %esp
    stmxcsr (%esp)
    fnstcw 4(%esp)
    movl %esp, (%ecx)
    movl %edx, %esp
    ldmxcsr (%esp)
    fldcw 4(%esp)
    addl $8, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    popl %ecx
    jmpl *%ecx
    .cfi_endproc
    .size conc_switch_context, .-conc_switch_context

// First code of a new context: its frame holds the entry function in ebx and
// its argument in esi.  The frame is placed so that the stack is 16-byte
// aligned at the call, as the i386 ABI used by GCC expects: SSE code in the
// entry may rely on it.
    .globl conc_context_start
    .type conc_context_start, @function
    .align 16
conc_context_start:
    .cfi_startproc
    .cfi_undefined eip
    subl $12, %esp
    pushl %esi
    calll *%ebx
    ud2
    .cfi_endproc
    .size conc_context_start, .-conc_context_start

    .section .note.GNU-stack,"",@progbits
